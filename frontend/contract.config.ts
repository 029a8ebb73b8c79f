import { resolve } from 'node:path';

// The interface's contract with the back end (commands.generated.ts): the build
// writes it from the dispatch table into the folder PELKO_CONTRACT_DIR names,
// and the interface, its unit tests and its page tests import it as
// "@pelko/contract"; beside it lies the analytics catalogue's interface copy
// ("@pelko/analytics-catalogue").
export function contractAlias(): Record<string, string> {
  const dir = process.env.PELKO_CONTRACT_DIR;
  if (!dir) {
    throw new Error(
      'PELKO_CONTRACT_DIR is not set: the interface is built and tested through the build (scripts/run, scripts/test), ' +
        'which writes its contract from the back end',
    );
  }
  return {
    '@pelko/contract': resolve(dir, 'commands.generated.ts'),
    '@pelko/analytics-catalogue': resolve(dir, 'analyticsCatalogue.ts'),
  };
}
