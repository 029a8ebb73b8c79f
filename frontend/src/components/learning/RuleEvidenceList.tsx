// The corrections behind one learned rule, read afresh each time the user
// opens them. The list exists only while open, so a reply that arrives after
// it was closed has nowhere to go and is dropped.
import { useEffect, useState } from 'react';
import { Loader2 } from 'lucide-react';
import type { CorrectionEvidence, LearnedRulesServiceApi, RuleEvidence } from '../../services/learning';
import { erasedEvidenceNote } from '../../logic/learnedRulesText';

function EvidenceEvent({ event }: { event: CorrectionEvidence }) {
  const original = <del className="text-muted-foreground">{event.original_text ?? ''}</del>;
  if (event.action === 'reject') {
    return (
      <li>
        <p>
          You rejected: {original}
        </p>
        {event.reason ? <p className="text-muted-foreground">Because: {event.reason}</p> : null}
      </li>
    );
  }
  return (
    <li>
      <p>
        {original}
        {event.final_text ? <> → {event.final_text}</> : null}
      </p>
    </li>
  );
}

export function RuleEvidenceList({
  ruleId,
  service,
  id,
}: {
  ruleId: string;
  service: Pick<LearnedRulesServiceApi, 'getRuleEvidence'>;
  /** The id the toggle that opens the list points at. */
  id?: string;
}) {
  const [evidence, setEvidence] = useState<RuleEvidence | null>(null);
  const [failed, setFailed] = useState(false);

  useEffect(() => {
    let open = true;
    service.getRuleEvidence(ruleId).then(
      (reply) => {
        if (open) setEvidence(reply);
      },
      () => {
        if (open) setFailed(true);
      },
    );
    return () => {
      open = false;
    };
  }, [ruleId, service]);

  let body;
  if (failed) {
    body = <p>Couldn't load the evidence.</p>;
  } else if (!evidence) {
    body = (
      <span role="status" aria-label="Loading evidence" className="inline-flex">
        <Loader2 aria-hidden className="size-4 animate-spin text-muted-foreground" />
      </span>
    );
  } else {
    const erased = erasedEvidenceNote(evidence.missing_count);
    body = (
      <>
        {evidence.events.length > 0 && (
          <ul className="space-y-2">
            {evidence.events.map((event) => (
              <EvidenceEvent key={event.id} event={event} />
            ))}
          </ul>
        )}
        {erased && <p className="text-muted-foreground">{erased}</p>}
        {evidence.events.length === 0 && !erased && (
          <p className="text-muted-foreground">You wrote this rule yourself, so there are no corrections behind it.</p>
        )}
      </>
    );
  }

  return (
    <div id={id} className="mt-2 space-y-2 rounded-md border-l-2 border-border bg-muted/40 py-2 pl-3 pr-2 text-sm">
      {body}
    </div>
  );
}
