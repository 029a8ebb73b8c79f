// What the evidence search found, in place of the meeting list while the
// search box holds text.
import { useRef } from 'react';
import { useNavigate } from 'react-router-dom';
import { Loader2 } from 'lucide-react';
import { useSidebar } from '../../contexts/SidebarContext';
import { formatSearchTime, isSearchableQuery, type EvidenceSearchResult } from '../../services/meetings';

function timeLabel(hit: EvidenceSearchResult): string | null {
  return formatSearchTime(hit.audioStartTime) ?? (hit.timestamp || null);
}

export function EvidenceSearchResults({ query }: { query: string }) {
  const { searchResults, isSearching, searchError, setCurrentMeeting } = useSidebar();
  const navigate = useNavigate();
  const jumps = useRef(0);

  const openHit = (hit: EvidenceSearchResult) => {
    setCurrentMeeting({ id: hit.id, title: hit.title });
    jumps.current += 1;
    const params = new URLSearchParams({
      id: hit.id,
      segment: hit.sourceChunkId,
      source: 'search',
      jump: `${Date.now()}-${jumps.current}`,
    });
    navigate(`/meeting-details?${params.toString()}`);
  };

  if (!isSearchableQuery(query.trim())) {
    return (
      <p role="status" className="px-3 py-2 text-sm text-muted-foreground">
        Type at least 2 letters or numbers to search.
      </p>
    );
  }
  if (isSearching) {
    return (
      <p role="status" aria-live="polite" className="flex items-center gap-2 px-3 py-2 text-sm text-muted-foreground">
        <Loader2 className="h-4 w-4 animate-spin" aria-hidden />
        Searching local meeting evidence...
      </p>
    );
  }
  if (searchError) {
    return (
      <p role="alert" className="px-3 py-2 text-sm text-red-700 dark:text-red-400">
        {searchError}
      </p>
    );
  }
  if (searchResults.length === 0) {
    return (
      <p role="status" className="px-3 py-2 text-sm text-muted-foreground">
        No matching meeting evidence found.
      </p>
    );
  }
  return (
    <ul aria-label="Meeting search results" className="space-y-1">
      {searchResults.map((hit) => {
        const time = timeLabel(hit);
        return (
          <li key={`${hit.id}:${hit.sourceChunkId}`}>
            <button
              type="button"
              onClick={() => openHit(hit)}
              aria-label={`Open source in ${hit.title}${time ? ` at ${time}` : ''}`}
              className="w-full rounded-md border border-transparent px-3 py-2 text-left hover:border-border hover:bg-accent focus-visible:outline-2 focus-visible:outline-ring"
            >
              <span className="flex items-baseline justify-between gap-2">
                <span className="truncate text-sm font-medium">{hit.title}</span>
                {time && <span className="shrink-0 text-xs tabular-nums text-muted-foreground">{time}</span>}
              </span>
              <span className="mt-1 line-clamp-3 block text-xs text-muted-foreground">{hit.matchContext}</span>
              <span className="mt-1.5 inline-block rounded bg-secondary px-1.5 py-0.5 text-[11px] font-medium text-secondary-foreground">
                Transcript
              </span>
            </button>
          </li>
        );
      })}
    </ul>
  );
}
