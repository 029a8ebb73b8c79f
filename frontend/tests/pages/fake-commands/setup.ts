// The fake back end's first launch, its database and the first-run guide's
// stored status. A status the page saves is kept in the tab's session storage,
// so that it outlives the reload that ends the guide.
import type { FakeWorld } from './world';

export function setupCommands(world: FakeWorld, cmd: string, args: Record<string, unknown>): unknown {
  const { options, state, dispatch } = world;
  const onboarding = options.onboarding ?? 'completed';
  const ONBOARDING_KEY = '__fake_bridge_onboarding_status';
  switch (cmd) {
    case 'check_first_launch':
      return state.firstLaunch;
    case 'initialize_fresh_database':
      state.firstLaunch = false;
      state.databaseOpen = true;
      setTimeout(() => dispatch('database-initialized', null), 0);
      return null;
    case 'get_db_encryption_status':
      if (!state.databaseOpen) {
        throw 'state not managed for field `state` on command `get_db_encryption_status`. You must call `.manage()` before using this command';
      }
      return { encrypted: state.encrypted };
    case 'save_interface_theme':
      if (args.theme !== 'light' && args.theme !== 'dark') throw 'unknown interface theme: light or dark expected';
      return null;
    case 'get_onboarding_status': {
      const saved = sessionStorage.getItem(ONBOARDING_KEY);
      if (saved !== null) return JSON.parse(saved);
      if (onboarding === 'failing') throw 'Failed to access store: the store file is not a JSON object';
      if (onboarding === 'not-started') return null;
      return {
        version: '1.0',
        completed: true,
        current_step: 4,
        model_status: { parakeet: 'downloaded', summary: 'downloaded', selected_summary_model: 'gemma3:1b' },
        last_updated: '2026-12-01T10:00:00+00:00',
      };
    }
    case 'save_onboarding_status_cmd':
      sessionStorage.setItem(ONBOARDING_KEY, JSON.stringify(args.status));
      return null;
    case 'complete_onboarding': {
      if (!args.model) throw 'Choose a summary model to finish onboarding';
      if (!state.databaseOpen) throw 'state not managed for field `state` on command `complete_onboarding`';
      const saved = sessionStorage.getItem(ONBOARDING_KEY);
      const status = saved ? JSON.parse(saved) : { version: '1.0', last_updated: '2026-12-01T10:00:00+00:00' };
      const model_status = { parakeet: 'downloaded', summary: 'downloaded', selected_summary_model: args.model };
      sessionStorage.setItem(ONBOARDING_KEY, JSON.stringify({ ...status, completed: true, current_step: 4, model_status }));
      return null;
    }
    case 'get_database_directory':
      return '/home/user/.local/share/pelko';
    default:
      return world.unanswered;
  }
}
