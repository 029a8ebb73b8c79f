// Saving the summary model configuration, as the pages that host the model
// settings do it: the back end stores it (and the key, in the credential
// store), then every page of the window hears of it without the key.
import { toast } from '../components/ui/toast';
import { errorText, invoke } from '../bridge';
import { announceModelConfig, type ModelConfig } from './config';

export function saveModelConfig(config: ModelConfig): Promise<unknown> {
  const apiKey = typeof config.apiKey === 'string' && config.apiKey ? config.apiKey : null;
  return invoke('api_save_model_config', {
    provider: config.provider,
    model: config.model,
    whisperModel: config.whisperModel,
    apiKey,
    ollamaEndpoint: config.ollamaEndpoint || null,
  });
}

/**
 * The hosts' save callback. A failure is shown to the user here and then
 * rejects with its text, so that the panel keeps what was typed for another try.
 */
export async function saveModelSettings(config: ModelConfig): Promise<void> {
  try {
    await saveModelConfig(config);
    await announceModelConfig(config);
  } catch (error) {
    toast.error('Failed to save model settings');
    throw errorText(error);
  }
  toast.success('Model settings saved successfully');
}
