// Every address the interface opens in the browser is one the back end opens:
// its host is on the back end's list (the contract's EXTERNAL_LINK_HOSTS,
// written from the back end's own), and its form passes the same checks.
import { describe, expect, it } from 'vitest';
import { EXTERNAL_LINK_HOSTS } from '@pelko/contract';
import { ABOUT_LINKS } from '../../src/components/updates/AboutPanel';
import { PRIVACY_POLICY_URL } from '../../src/components/settings/AnalyticsPane';
import { ISSUE_TRACKER_URL } from '../../src/components/onboarding/SetupOverviewStep';
import { OLLAMA_DOWNLOAD_URL } from '../../src/services/localModels';
import { externalLinkRefusal } from '../pages/fake-bridge';

describe('the addresses the interface opens', () => {
  const addresses: [string, string][] = [
    ...Object.entries(ABOUT_LINKS),
    ['privacy policy', PRIVACY_POLICY_URL],
    ['issue tracker', ISSUE_TRACKER_URL],
    ['Ollama download', OLLAMA_DOWNLOAD_URL],
  ];

  it.each(addresses)('%s (%s) is opened by the back end', (_name, url) => {
    expect(externalLinkRefusal(url, EXTERNAL_LINK_HOSTS)).toBeNull();
  });

  it.each([
    ['https://example.org/plan', 'External link host is not permitted'],
    ['https://sub.github.com/x', 'External link host is not permitted'],
    ['http://github.com/x', 'External link is not permitted'],
    ['https://github.com/x?q=1', 'External link is not permitted'],
    ['https://github.com/x;rm', 'External link contains unsupported characters'],
    ['not a link', 'External link must be a valid HTTPS URL'],
  ])('the page tests refuse %s as the back end does', (url, refusal) => {
    expect(externalLinkRefusal(url, EXTERNAL_LINK_HOSTS)).toBe(refusal);
  });
});
