// Hands a file to the web view as a download: a hidden link to an object
// address, clicked once and removed. Where the file lands is the web view's
// own choice.

// The web view resolves the object address after the click returns (the
// download starts on its network side), so the address is released a moment
// later rather than at once; releasing it synchronously can cancel the save.
const RELEASE_DELAY_MS = 1000;

export function downloadBlob(blob: Blob, fileName: string): void {
  const url = URL.createObjectURL(blob);
  const link = document.createElement('a');
  link.href = url;
  link.download = fileName;
  link.hidden = true;
  document.body.appendChild(link);
  try {
    link.click();
  } finally {
    link.remove();
    setTimeout(() => URL.revokeObjectURL(url), RELEASE_DELAY_MS);
  }
}
