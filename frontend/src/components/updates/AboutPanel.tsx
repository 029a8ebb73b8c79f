// What Pelko is, which version runs, whether a newer one exists, and whose
// work it builds on.
import { useState, type ReactNode } from 'react';
import { Loader2, RefreshCw } from 'lucide-react';
import { toast } from '../ui/toast';
import { useAppVersion } from '../../hooks/useAppVersion';
import { openLink } from '../../services/config';
import { failureMessage, UpdateService, type UpdateInfo } from '../../services/updates';
import { AnalyticsPane } from '../settings/AnalyticsPane';
import { focusRing } from '../ui/styles';
import { UpdateDialog } from './UpdateDialog';


/** The pages the panel links to; the back end opens only addresses of hosts it knows. */
export const ABOUT_LINKS = {
  dovrane: 'https://dovrane.com',
  whisperCpp: 'https://github.com/ggml-org/whisper.cpp',
  openaiWhisper: 'https://github.com/openai/whisper',
  parakeet: 'https://huggingface.co/nvidia/parakeet-tdt-0.6b-v3',
  parakeetOnnx: 'https://huggingface.co/istupakov/parakeet-tdt-0.6b-v3-onnx',
  qwen: 'https://huggingface.co/Qwen',
  gemma: 'https://ai.google.dev/gemma',
  gemmaTerms: 'https://ai.google.dev/gemma/terms',
  gemmaPolicy: 'https://ai.google.dev/gemma/prohibited_use_policy',
  ffmpeg: 'https://ffmpeg.org',
} as const;

function open(url: string) {
  void openLink(url);
}

function LinkButton({ href, children }: { href: string; children: ReactNode }) {
  return (
    <button
      type="button"
      onClick={() => open(href)}
      className={`rounded-sm font-medium text-primary underline-offset-2 hover:underline ${focusRing}`}
    >
      {children}
    </button>
  );
}

const WHY_PELKO: readonly { title: string; text: string }[] = [
  {
    title: 'On-device',
    text: 'Recording and transcription run on this machine with Whisper large-v3 or Parakeet, with no network needed. Meetings are encrypted at rest, and personal-data redaction is there when you turn it on.',
  },
  {
    title: 'Any meeting app',
    text: 'Microphone and system audio are captured on your machine, so any meeting application works and no bot joins the call. Runs on 64-bit Linux desktops (Debian 12 and alike).',
  },
  {
    title: 'Human-approved',
    text: 'Every AI-generated line is a labelled draft linked to its source in the transcript, and nothing is final until you approve it. Bring your own key for Ollama, OpenAI, Anthropic, Groq or OpenRouter.',
  },
];

export function AboutPanel() {
  const version = useAppVersion();
  const [updateInfo, setUpdateInfo] = useState<UpdateInfo | null>(null);
  const [isChecking, setIsChecking] = useState(false);
  const [dialogOpen, setDialogOpen] = useState(false);


  const checkForUpdates = async () => {
    setIsChecking(true);
    try {
      const info = await UpdateService.checkForUpdates(true);
      setUpdateInfo(info);
      if (info.available) setDialogOpen(true);
      else toast.success('You are running the latest version');
    } catch (failure) {
      toast.error(`Failed to check for updates: ${failureMessage(failure) ?? 'Unknown error'}`);
    } finally {
      setIsChecking(false);
    }
  };

  return (
    <div className="custom-scrollbar flex max-h-[80vh] flex-col gap-5 overflow-y-auto p-6 text-sm">
      <header className="flex flex-col items-center gap-2 text-center">
        <img src="/pelko-mark.svg" alt="Pelko logo" width={64} height={64} className="size-16" />
        <p className="text-lg font-semibold" data-testid="about-version">
          {' v'}
          {version}
        </p>
        <p className="text-muted-foreground">
          Meetings captured and reviewed — entirely on your machine. No bots, no uploads, no account.
        </p>
      </header>

      <div className="flex flex-col items-center gap-1">
        <button
          type="button"
          disabled={isChecking}
          onClick={() => void checkForUpdates()}
          className={`inline-flex items-center gap-2 rounded-md border px-4 py-2 font-medium hover:bg-accent hover:text-accent-foreground disabled:opacity-60 ${focusRing}`}
        >
          {isChecking ? <Loader2 className="size-4 animate-spin" aria-hidden /> : <RefreshCw className="size-4" aria-hidden />}
          {isChecking ? 'Checking...' : 'Check for Updates'}
        </button>
        {updateInfo?.available && (
          <p className="font-medium text-primary" data-testid="about-update-available">
            Update available: v{updateInfo.version}
          </p>
        )}
      </div>

      <div className="rounded-md border border-amber-300 bg-amber-50 p-3 text-amber-950 dark:border-amber-700 dark:bg-amber-950 dark:text-amber-100">
        <strong>Validation and storage notice:</strong> transcription quality varies by language, microphone, overlap, and
        noise; the target-environment benchmark and human pilot have not been performed. Review important text against its
        source audio. Raw meeting audio remains local on this device until you delete the meeting.
      </div>

      <section aria-labelledby="about-why" className="space-y-2">
        <h3 id="about-why" className="font-semibold">
          Why Pelko
        </h3>
        <ul className="grid gap-2 sm:grid-cols-3">
          {WHY_PELKO.map((card) => (
            <li key={card.title} className="rounded-md border bg-card p-3 text-card-foreground">
              <p className="font-medium">{card.title}</p>
              <p className="mt-1 text-muted-foreground">{card.text}</p>
            </li>
          ))}
        </ul>
      </section>

      <div className="rounded-md border border-dashed p-3">
        <strong>Coming soon:</strong> a library of AI agents that run on your device and only ever draft: every result waits
        for your review, like the summaries do today.
      </div>

      <section aria-labelledby="about-contact" className="space-y-2 rounded-md border bg-muted/40 p-4">
        <h3 id="about-contact" className="font-semibold">
          Ready to push your business further?
        </h3>
        <p className="text-muted-foreground">
          The dovrane team builds custom, privacy-first AI for businesses, running where your data already lives.
        </p>
        <button
          type="button"
          onClick={() => open(ABOUT_LINKS.dovrane)}
          className={`rounded-md bg-primary px-4 py-2 font-medium text-primary-foreground hover:opacity-90 ${focusRing}`}
        >
          Chat with the dovrane team
        </button>
      </section>

      <section aria-labelledby="about-acknowledgments" className="space-y-2">
        <h3 id="about-acknowledgments" className="font-semibold">
          Acknowledgments
        </h3>
        <p className="leading-relaxed text-muted-foreground">
          On-device transcription uses <LinkButton href={ABOUT_LINKS.whisperCpp}>whisper.cpp</LinkButton> with{' '}
          <LinkButton href={ABOUT_LINKS.openaiWhisper}>OpenAI Whisper</LinkButton> models (MIT licence) and NVIDIA&apos;s{' '}
          <LinkButton href={ABOUT_LINKS.parakeet}>Parakeet</LinkButton> model (CC BY 4.0) in the{' '}
          <LinkButton href={ABOUT_LINKS.parakeetOnnx}>ONNX conversion by istupakov</LinkButton>. The built-in summarisation
          models are <LinkButton href={ABOUT_LINKS.qwen}>Qwen 3.5</LinkButton> (Apache 2.0) and{' '}
          <LinkButton href={ABOUT_LINKS.gemma}>Gemma 3</LinkButton>, provided under the{' '}
          <LinkButton href={ABOUT_LINKS.gemmaTerms}>Gemma Terms of Use</LinkButton> and its{' '}
          <LinkButton href={ABOUT_LINKS.gemmaPolicy}>Prohibited Use Policy</LinkButton>; the model notices ship with the
          application. Audio is converted by a separately shipped <LinkButton href={ABOUT_LINKS.ffmpeg}>FFmpeg</LinkButton>{' '}
          executable (LGPL v3 or later), whose licence and source details ship with the application.
        </p>
      </section>

      <p className="text-center text-muted-foreground">Built by dovrane</p>

      <AnalyticsPane />

      <UpdateDialog open={dialogOpen} onOpenChange={setDialogOpen} updateInfo={updateInfo} />
    </div>
  );
}
