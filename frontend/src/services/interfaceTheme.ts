// The resolved colour theme handed to the back end, which paints the window
// in its background at the next start, before the page has drawn anything.
import { invoke } from '../bridge';
import type { ResolvedTheme } from '../theme/theme';

export function saveInterfaceTheme(theme: ResolvedTheme): Promise<void> {
  return invoke<void>('save_interface_theme', { theme });
}
