// The summary language chosen for the meeting shown. A choice shows at once
// and is saved in the background; quick successive choices are saved one
// after another, in order, and the screen ends on the latest. A failure of
// the latest save puts back what was shown before that choice.
import { useCallback, useEffect, useRef, useState } from 'react';
import { toast } from '../components/ui/toast';
import { isInDesktopShell } from '../bridge';
import {
  getMeetingSummaryLanguage,
  saveMeetingSummaryLanguage,
  type LanguageStorage,
  type StoredLanguage,
} from '../services/config';
import { useSummaryLanguageRecents } from './useSummaryLanguageRecents';

interface SaveRequest {
  version: number;
  meetingId: string;
  language: string | null;
  /** What the button showed before this choice. */
  before: StoredLanguage;
}

export interface MeetingSummaryLanguage {
  /** The language shown; null is Auto. */
  language: string | null;
  storage: LanguageStorage;
  pickerOpen: boolean;
  setPickerOpen: (open: boolean) => void;
  choose: (language: string | null) => void;
}

const AUTO: StoredLanguage = { language: null, storage: 'metadata' };

export function useMeetingSummaryLanguage(meetingId: string): MeetingSummaryLanguage {
  const { addRecent } = useSummaryLanguageRecents();
  const [shown, setShown] = useState<StoredLanguage>(AUTO);
  const [pickerOpen, setPickerOpen] = useState(false);
  const shownRef = useRef(shown);
  const shownMeeting = useRef(meetingId);
  const reads = useRef(0);
  const versions = useRef(0);
  const latestRequest = useRef<SaveRequest | null>(null);
  const saving = useRef(false);

  const show = useCallback((value: StoredLanguage) => {
    shownRef.current = value;
    setShown(value);
  }, []);

  useEffect(() => {
    shownMeeting.current = meetingId;
    const read = ++reads.current;
    show(AUTO);
    setPickerOpen(false);
    if (!isInDesktopShell()) return;
    getMeetingSummaryLanguage(meetingId).then(
      (stored) => {
        if (reads.current === read) show(stored);
      },
      () => {
        if (reads.current !== read) return;
        toast.warning('Could not load saved summary language', {
          description: 'Using Auto until meeting metadata can be read.',
        });
        show(AUTO);
      },
    );
  }, [meetingId, show]);

  const saveLoop = useCallback(async () => {
    saving.current = true;
    try {
      for (;;) {
        const request = latestRequest.current;
        if (!request) return;
        const isLatest = () => latestRequest.current?.version === request.version;
        let answer: StoredLanguage;
        try {
          answer = await saveMeetingSummaryLanguage(request.meetingId, request.language);
        } catch {
          // An outdated request's failure is superseded by the save of the latest one.
          if (!isLatest()) continue;
          latestRequest.current = null;
          if (shownMeeting.current !== request.meetingId) return;
          toast.error('Failed to save summary language');
          show(request.before);
          return;
        }
        if (!isLatest()) continue;
        latestRequest.current = null;
        if (shownMeeting.current !== request.meetingId) return;
        show(answer);
        if (answer.storage === 'local_fallback') {
          toast.info('Summary language saved on this device', {
            description: 'This meeting has no recording folder, so the preference cannot be written to meeting metadata.',
          });
        }
        if (request.language) addRecent(request.language);
        return;
      }
    } finally {
      saving.current = false;
    }
  }, [addRecent, show]);

  const choose = useCallback(
    (language: string | null) => {
      // A read still on its way must not override the user's choice.
      reads.current++;
      const before = shownRef.current;
      show({ language, storage: before.storage });
      setPickerOpen(false);
      latestRequest.current = { version: ++versions.current, meetingId: shownMeeting.current, language, before };
      if (!saving.current) void saveLoop();
    },
    [saveLoop, show],
  );

  return { language: shown.language, storage: shown.storage, pickerOpen, setPickerOpen, choose };
}
