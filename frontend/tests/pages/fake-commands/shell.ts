// The fake shell and settings: links, folders, the settings the pages read,
// notifications, analytics, the updater, the application's own plugins and
// the interface's store files.
import type { FakeWorld } from './world';

export function shellCommands(world: FakeWorld, cmd: string, args: Record<string, unknown>): unknown {
  const { contract, linkRefusal, dispatch, files, stores, updateDownloads } = world;
  switch (cmd) {
    case 'open_external_url': {
      const refusal = linkRefusal(String(args.url ?? ''), contract.linkHosts);
      if (refusal) throw refusal;
      return null;
    }
    case 'api_get_current_workspace_id':
      return 'workspace-local';
    case 'plugin:path|resolve_directory':
      return '/home/user/.local/share/pelko';
    case 'api_get_transcript_config':
    case 'api_get_model_config':
    case 'get_recording_preferences':
    case 'set_language_preference':
      return null;
    case 'get_notification_settings':
      // The back end's defaults: both recording reminders off.
      return { notification_preferences: { show_recording_started: false, show_recording_stopped: false } };
    case 'request_notification_permission':
      // A desktop whose notification service answers.
      return true;
    case 'set_notification_consent':
    case 'set_notification_settings':
    case 'open_recordings_folder':
    case 'disable_analytics':
    case 'track_analytics_enabled':
    case 'track_analytics_transparency_viewed':
      return null;
    case 'init_analytics':
    case 'identify_user':
    case 'track_event':
    case 'end_analytics_session':
    case 'track_user_first_launch':
    case 'track_daily_active_user':
    case 'track_meeting_deleted':
    case 'track_feature_used':
      return null;
    case 'start_analytics_session':
      return 'session_00000000-0000-4000-8000-000000000000';
    case 'plugin:updater|check':
      return null;
    case 'plugin:updater|download_and_install':
      return new Promise((resolve) => updateDownloads.push(resolve));
    case 'plugin:process|restart':
      return null;
    case 'plugin:app|version':
      return '1.1.0';
    case 'plugin:event|emit':
      dispatch(args.event as string, args.payload);
      return null;
    case 'plugin:store|load': {
      const path = args.path as string;
      files[path] ??= {};
      const defaults = ((args.options as Record<string, unknown>)?.defaults ?? {}) as Record<string, unknown>;
      const rid = world.nextId++;
      stores.set(rid, { path, values: { ...defaults, ...files[path] } });
      return rid;
    }
    case 'plugin:store|get': {
      const store = stores.get(args.rid as number);
      if (!store) throw `store handle ${args.rid} is not open`;
      return store.values[args.key as string] ?? null;
    }
    case 'plugin:store|set': {
      const store = stores.get(args.rid as number);
      if (!store) throw `store handle ${args.rid} is not open`;
      store.values[args.key as string] = args.value;
      return null;
    }
    case 'plugin:store|save': {
      const store = stores.get(args.rid as number);
      if (!store) throw `store handle ${args.rid} is not open`;
      files[store.path] = { ...store.values };
      return null;
    }
    default:
      return world.unanswered;
  }
}
