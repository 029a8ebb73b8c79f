// The summary toolbar's check before it starts a generation: a local provider
// must be able to serve now. Its refusals point at the model settings, which
// it opens wherever the user has something to do there.
import { toast } from '../ui/toast';
import { errorText } from '../../bridge';
import type { ModelConfig } from '../../services/config';
import { builtinStatusError, isOllamaNotInstalledError } from '../../services/localModels';
import { getBuiltinModelInfo, getOllamaModels, isBuiltinModelReady } from '../../services/summary';
import { showOllamaNotInstalledToast } from '../../hooks/useSummaryGeneration';

/** Answers whether the generation may start; a refusal has told the user why. */
export async function checkModelFromToolbar(config: ModelConfig, openModelSettings: () => void): Promise<boolean> {
  if (config.provider === 'builtin-ai') return checkBuiltinModel(config.model, openModelSettings);
  if (config.provider === 'ollama') return checkOllama(config.ollamaEndpoint || null, openModelSettings);
  return true;
}

async function checkBuiltinModel(model: string | null | undefined, openModelSettings: () => void): Promise<boolean> {
  if (!model) {
    toast.error('No built-in AI model selected', { description: 'Please select a model in settings', duration: 5000 });
    openModelSettings();
    return false;
  }
  try {
    if ((await isBuiltinModelReady(model, true)) === true) return true;
    const info = await getBuiltinModelInfo(model);
    const status = info?.status;
    if (!info) {
      toast.error('Model not found', { description: `Could not find information for model: ${model}`, duration: 5000 });
    } else if (status?.type === 'downloading') {
      // Nothing to do in the settings but wait.
      toast.info('Model download in progress', {
        description: `${model} is downloading (${status.progress}%). Please wait until download completes.`,
        duration: 5000,
      });
      return false;
    } else if (status?.type === 'not_downloaded') {
      toast.error('Model not downloaded', {
        description: `${model} needs to be downloaded before use. Opening model settings...`,
        duration: 5000,
      });
    } else if (status?.type === 'corrupted') {
      toast.error('Model file corrupted', {
        description: `${model} file is corrupted. Please delete and re-download.`,
        duration: 7000,
      });
    } else if (status?.type === 'error') {
      toast.error('Model error', {
        description: builtinStatusError(status) || 'An error occurred with the model',
        duration: 5000,
      });
    } else {
      toast.error('Model not available', { description: 'The selected model is not ready for use', duration: 5000 });
    }
    openModelSettings();
    return false;
  } catch (error) {
    toast.error('Failed to check model status', { description: errorText(error), duration: 5000 });
    return false;
  }
}

async function checkOllama(endpoint: string | null, openModelSettings: () => void): Promise<boolean> {
  try {
    const models = await getOllamaModels(endpoint);
    if (Array.isArray(models) && models.length > 0) return true;
    toast.error('No Ollama models found. Please download gemma2:2b from Model Settings.', { duration: 5000 });
  } catch (error) {
    if (isOllamaNotInstalledError(errorText(error))) showOllamaNotInstalledToast();
    else
      toast.error('Failed to check Ollama models. Please check if Ollama is running and download a model.', {
        duration: 5000,
      });
  }
  openModelSettings();
  return false;
}
