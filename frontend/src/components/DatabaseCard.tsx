import { useCallback, useEffect, useState } from 'react';
import { errorText, isInDesktopShell, listenWhileMounted } from '../bridge';
import { DatabaseService } from '../services/database';
import { Card } from './ui/Card';

type DbState =
  | { kind: 'checking' }
  | { kind: 'first-launch'; creating: boolean; error?: string }
  | { kind: 'open'; encrypted: boolean }
  | { kind: 'failed'; error: string }
  | { kind: 'outside-shell' };

function statusText(state: DbState): string {
  switch (state.kind) {
    case 'checking':
      return 'Checking the database…';
    case 'first-launch':
      return state.error ? `Could not create the database: ${state.error}` : 'No database yet.';
    case 'open':
      return state.encrypted ? 'The database is open and encrypted.' : 'The database is open, not encrypted.';
    case 'failed':
      return `Database: ${state.error}`;
    case 'outside-shell':
      return 'The database is reached only inside the Pelko application.';
  }
}

/** On a first launch, offers to create the encrypted database; afterwards shows its state. */
export function DatabaseCard() {
  const [state, setState] = useState<DbState>(() => (isInDesktopShell() ? { kind: 'checking' } : { kind: 'outside-shell' }));

  const refresh = useCallback(async () => {
    try {
      if (await DatabaseService.checkFirstLaunch()) {
        setState((s) => (s.kind === 'first-launch' ? s : { kind: 'first-launch', creating: false }));
        return;
      }
      const status = await DatabaseService.getDbEncryptionStatus();
      setState({ kind: 'open', encrypted: Boolean(status?.encrypted) });
    } catch (e) {
      setState({ kind: 'failed', error: errorText(e) });
    }
  }, []);

  useEffect(() => {
    if (!isInDesktopShell()) return;
    void refresh();
    return listenWhileMounted('database-initialized', () => void refresh());
  }, [refresh]);

  const create = async () => {
    setState({ kind: 'first-launch', creating: true });
    try {
      await DatabaseService.initializeFreshDatabase();
      await refresh();
    } catch (e) {
      setState({ kind: 'first-launch', creating: false, error: errorText(e) });
    }
  };

  return (
    <Card title="Your meeting library" description="Meetings, transcripts and summaries are kept in one encrypted database on this computer." testId="database-card">
      <p id="database" className="text-sm">
        {statusText(state)}
      </p>
      {state.kind === 'first-launch' && (
        <button
          id="create"
          type="button"
          disabled={state.creating}
          onClick={() => void create()}
          className="mt-4 rounded-md bg-primary px-4 py-2 text-sm font-medium text-primary-foreground shadow-sm hover:opacity-90 disabled:opacity-50"
        >
          Create the encrypted database
        </button>
      )}
    </Card>
  );
}
