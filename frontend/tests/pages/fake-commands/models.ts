// The fake back end's models: the built-in summary models, the speech engines'
// models and Ollama's list. Its downloads report half way, then their end, at
// once.
import type { FakeWorld } from './world';

export function modelCommands(world: FakeWorld, cmd: string, args: Record<string, unknown>): unknown {
  const { options, later, downloadedSpeech, builtinReady } = world;
  const speechModel = (engine: 'parakeet' | 'localWhisper') =>
    downloadedSpeech.has(engine) ? 'ready' : (options.speechModels?.[engine] ?? (engine === 'parakeet' ? 'ready' : 'missing'));
  switch (cmd) {
    case 'builtin_ai_get_recommended_model':
      return options.recommendedBuiltinModel ?? 'gemma3:1b';
    case 'builtin_ai_is_model_ready':
      return builtinReady.has(args.modelName as string);
    case 'builtin_ai_download_model': {
      const model = args.modelName as string;
      later('builtin-ai-download-progress', { model, progress: 50, downloaded_mb: 509.5, total_mb: 1019, speed_mbps: 12.5, status: 'downloading' });
      later('builtin-ai-download-progress', { model, progress: 100, downloaded_mb: 1019, total_mb: 1019, speed_mbps: 0, status: 'completed' });
      builtinReady.add(model);
      return null;
    }
    case 'parakeet_download_model':
    case 'parakeet_retry_download': {
      const modelName = args.modelName as string;
      later('parakeet-model-download-progress', { modelName, progress: 50, downloaded_mb: 335, total_mb: 670, speed_mbps: 20, status: 'downloading' });
      later('parakeet-model-download-progress', { modelName, progress: 100, downloaded_mb: 670, total_mb: 670, speed_mbps: 0, status: 'completed' });
      later('parakeet-model-download-complete', { modelName });
      downloadedSpeech.add('parakeet');
      return null;
    }
    case 'get_ollama_models':
      return [{ name: 'gemma3:1b' }];
    case 'parakeet_init':
    case 'whisper_init':
      return null;
    case 'parakeet_has_available_models':
      return speechModel('parakeet') === 'ready';
    case 'whisper_has_available_models':
      return speechModel('localWhisper') === 'ready';
    case 'parakeet_get_available_models':
    case 'whisper_get_available_models': {
      const model = speechModel(cmd === 'parakeet_get_available_models' ? 'parakeet' : 'localWhisper');
      const status = model === 'ready' ? 'Available' : model === 'downloading' ? { Downloading: { progress: 40 } } : 'Missing';
      return [{ name: 'the-model', status }];
    }
    case 'whisper_get_models_directory':
      return '/home/user/.local/share/pelko/models';
    default:
      return world.unanswered;
  }
}
