// The summary templates offered on the meeting page and the one chosen for
// the next generation. The list is read once per visit; without it the
// template menu is hidden and generations use the standard template.
import { useCallback, useEffect, useState } from 'react';
import { toast } from '../components/ui/toast';
import { isInDesktopShell } from '../bridge';
import { Analytics } from '../services/analytics';
import { listTemplates, type SummaryTemplate } from '../services/summary';
import { DEFAULT_TEMPLATE_ID } from './useSummaryGeneration';

export interface SummaryTemplates {
  availableTemplates: SummaryTemplate[];
  selectedTemplate: string;
  handleTemplateSelection: (templateId: string, templateName: string) => void;
}

export function useSummaryTemplates(): SummaryTemplates {
  const [availableTemplates, setAvailableTemplates] = useState<SummaryTemplate[]>([]);
  const [selectedTemplate, setSelectedTemplate] = useState(DEFAULT_TEMPLATE_ID);

  useEffect(() => {
    if (!isInDesktopShell()) return;
    let live = true;
    listTemplates().then(
      (templates) => {
        if (live) setAvailableTemplates(Array.isArray(templates) ? templates : []);
      },
      () => {
        if (live) setAvailableTemplates([]);
      },
    );
    return () => {
      live = false;
    };
  }, []);

  const handleTemplateSelection = useCallback((templateId: string, templateName: string) => {
    setSelectedTemplate(templateId);
    toast.success('Template selected', { description: `Using "${templateName}" template for summary generation` });
    void Analytics.trackFeatureUsed('template_selected');
  }, []);

  return { availableTemplates, selectedTemplate, handleTemplateSelection };
}
