// The permanent left column: the meeting list, the evidence search, the way
// to the other pages and the record button.
import { lazy, useEffect, useRef, useState, type ReactElement } from 'react';
import { Link, NavLink, useLocation, useNavigate } from 'react-router-dom';
import {
  ChevronsLeft,
  ChevronsRight,
  FileText,
  FolderOpen,
  Home,
  ListChecks,
  Mic,
  Pencil,
  Search,
  Settings,
  Trash2,
  X,
} from 'lucide-react';
import { useAppVersion } from '../../hooks/useAppVersion';
import { useSidebar } from '../../contexts/SidebarContext';
import type { MeetingSummary } from '../../services/meetings';
import { EvidenceSearchResults } from './EvidenceSearchResults';
import { OnFirstUse } from '../ui/OnFirstUse';
import { Hint } from '../ui/tooltip';
import { focusRing } from '../ui/styles';
import { About, Logo } from '../updates/AboutDialog';

const EditMeetingTitleDialog = lazy(() =>
  import('./MeetingDialogs').then((m) => ({ default: m.EditMeetingTitleDialog })),
);
const ConfirmDeleteDialog = lazy(() => import('./MeetingDialogs').then((m) => ({ default: m.ConfirmDeleteDialog })));

export const SIDEBAR_WIDTH = { collapsed: '4rem', expanded: '16rem' } as const;

/** Meetings saved by the application have ids with a hyphen; the others are sample notes. */
export function meetingRoute(id: string): string {
  if (id.startsWith('intro-call')) return '/';
  if (id.includes('-')) return `/meeting-details?id=${encodeURIComponent(id)}`;
  return `/notes/${id}`;
}

function editable(id: string): boolean {
  return id.includes('-') && !id.startsWith('intro-call');
}

function Tip({ label, children }: { label: string; children: ReactElement }) {
  return (
    <Hint
      label={label}
      side="right"
      sideOffset={8}
      className="z-50 rounded-md bg-foreground px-2 py-1 text-xs text-background shadow animate-in"
    >
      {children}
    </Hint>
  );
}

function RecordButton({ collapsed, recording }: { collapsed: boolean; recording: boolean }) {
  const { handleRecordingToggle } = useSidebar();
  const label = recording ? 'Recording…' : 'Start recording';
  const button = (
    <button
      type="button"
      data-tour="record-button"
      disabled={recording}
      aria-label={collapsed ? (recording ? 'Recording in progress...' : 'Start Recording') : undefined}
      onClick={handleRecordingToggle}
      className={`flex items-center justify-center gap-2 rounded-md bg-red-700 text-sm font-medium text-white hover:bg-red-800 disabled:opacity-80 ${focusRing} ${
        collapsed ? 'h-10 w-10' : 'w-full px-3 py-2'
      }`}
    >
      {recording ? <span className="h-2.5 w-2.5 rounded-full bg-white animate-pulse" /> : <Mic className="h-4 w-4" aria-hidden />}
      {!collapsed && <span>{label}</span>}
    </button>
  );
  return collapsed ? <Tip label={recording ? 'Recording in progress...' : 'Start Recording'}>{button}</Tip> : button;
}

function MeetingRow({
  meeting,
  current,
  onOpen,
  onEdit,
  onDelete,
}: {
  meeting: MeetingSummary;
  current: boolean;
  onOpen: () => void;
  onEdit: () => void;
  onDelete: () => void;
}) {
  return (
    <li
      className={`group relative flex items-start gap-1 rounded-md pr-1 ${
        current ? 'bg-primary/10 text-foreground' : 'hover:bg-accent'
      }`}
      data-testid="meeting-row"
    >
      {current && <span aria-hidden className="absolute left-0 top-2 h-5 w-1 rounded-r bg-primary" />}
      <button
        type="button"
        onClick={onOpen}
        aria-current={current ? 'page' : undefined}
        className={`flex min-w-0 flex-1 items-start gap-2 rounded-md py-2 pl-6 pr-1 text-left text-sm ${focusRing}`}
      >
        <FileText className="mt-0.5 h-4 w-4 shrink-0 text-muted-foreground" aria-hidden />
        <span className="break-words">{meeting.title}</span>
      </button>
      {editable(meeting.id) && (
        <span className="flex shrink-0 gap-0.5 pt-1.5 opacity-0 group-hover:opacity-100 group-focus-within:opacity-100">
          <button
            type="button"
            aria-label="Edit meeting title"
            title="Edit meeting title"
            onClick={onEdit}
            className={`rounded p-1 text-muted-foreground hover:bg-background hover:text-foreground ${focusRing}`}
          >
            <Pencil className="h-3.5 w-3.5" aria-hidden />
          </button>
          <button
            type="button"
            aria-label="Delete meeting"
            title="Delete meeting"
            onClick={onDelete}
            className={`rounded p-1 text-muted-foreground hover:bg-background hover:text-red-700 dark:hover:text-red-400 ${focusRing}`}
          >
            <Trash2 className="h-3.5 w-3.5" aria-hidden />
          </button>
        </span>
      )}
    </li>
  );
}

export function Sidebar({ recording = false }: { recording?: boolean }) {
  const { isCollapsed, toggleCollapse, meetings, currentMeeting, setCurrentMeeting, searchTranscripts, isSearching } =
    useSidebar();
  const navigate = useNavigate();
  const { pathname } = useLocation();
  const version = useAppVersion();
  const [query, setQuery] = useState('');
  const [expanded, setExpanded] = useState<Set<string>>(() => new Set(['meetings']));
  const [renaming, setRenaming] = useState<MeetingSummary | null>(null);
  const [deleting, setDeleting] = useState<string | null>(null);
  const searchBox = useRef<HTMLInputElement>(null);

  useEffect(() => {
    // The meetings folder is always open.
    if (!expanded.has('meetings')) setExpanded((s) => new Set(s).add('meetings'));
  }, [expanded]);

  const onQuery = (text: string) => {
    setQuery(text);
    searchTranscripts(text);
    if (text.trim()) setExpanded((s) => (s.has('meetings') ? s : new Set(s).add('meetings')));
  };

  const open = (m: MeetingSummary) => {
    setCurrentMeeting(m);
    navigate(meetingRoute(m.id));
  };

  const navClass = (active: boolean) =>
    `flex items-center gap-3 rounded-md px-3 py-2 text-sm ${focusRing} ${
      active ? 'bg-accent font-medium text-accent-foreground' : 'text-muted-foreground hover:bg-accent hover:text-accent-foreground'
    }`;

  const dialogs = (
    <>
      <OnFirstUse when={renaming !== null}>
        <EditMeetingTitleDialog meeting={renaming} onClose={() => setRenaming(null)} />
      </OnFirstUse>
      <OnFirstUse when={deleting !== null}>
        <ConfirmDeleteDialog meetingId={deleting} onClose={() => setDeleting(null)} />
      </OnFirstUse>
    </>
  );

  if (isCollapsed) {
    const iconClass = (active: boolean) =>
      `flex h-10 w-10 items-center justify-center rounded-md ${focusRing} ${
        active ? 'bg-accent text-accent-foreground' : 'text-muted-foreground hover:bg-accent hover:text-accent-foreground'
      }`;
    return (
      <aside
        aria-label="Sidebar"
        className="fixed inset-y-0 left-0 z-30 flex flex-col items-center gap-2 border-r bg-card py-3 transition-[width] duration-300"
        style={{ width: SIDEBAR_WIDTH.collapsed }}
      >
        <Logo collapsed />
        <Tip label="Expand sidebar">
          <button type="button" aria-label="Expand sidebar" onClick={toggleCollapse} className={iconClass(false)}>
            <ChevronsRight className="h-4 w-4" aria-hidden />
          </button>
        </Tip>
        <nav aria-label="Main" className="flex flex-1 flex-col items-center gap-2">
          <Tip label="Home">
            <Link to="/" aria-label="Home" aria-current={pathname === '/' ? 'page' : undefined} className={iconClass(pathname === '/')}>
              <Home className="h-4 w-4" aria-hidden />
            </Link>
          </Tip>
          <Tip label="Action Center">
            <Link
              to="/actions"
              aria-label="Open Action Center"
              aria-current={pathname === '/actions' ? 'page' : undefined}
              className={iconClass(pathname === '/actions')}
            >
              <ListChecks className="h-4 w-4" aria-hidden />
            </Link>
          </Tip>
          <RecordButton collapsed recording={recording} />
          <Tip label="Meeting Notes">
            <button
              type="button"
              aria-label="Meeting Notes"
              onClick={toggleCollapse}
              className={iconClass(pathname.includes('/meeting-details'))}
            >
              <FolderOpen className="h-4 w-4" aria-hidden />
            </button>
          </Tip>
          <Tip label="Settings">
            <Link
              to="/settings"
              aria-label="Settings"
              aria-current={pathname === '/settings' ? 'page' : undefined}
              className={iconClass(pathname === '/settings')}
            >
              <Settings className="h-4 w-4" aria-hidden />
            </Link>
          </Tip>
          <About collapsed />
        </nav>
        {dialogs}
      </aside>
    );
  }

  const searching = query.trim() !== '';
  return (
    <aside
      aria-label="Sidebar"
      className="fixed inset-y-0 left-0 z-30 flex flex-col border-r bg-card transition-[width] duration-300"
      style={{ width: SIDEBAR_WIDTH.expanded }}
    >
      <div className="flex items-center justify-between px-4 pb-2 pt-4">
        <Logo />
        <button
          type="button"
          aria-label="Collapse sidebar"
          title="Collapse sidebar"
          onClick={toggleCollapse}
          className={`rounded-md p-1.5 text-muted-foreground hover:bg-accent ${focusRing}`}
        >
          <ChevronsLeft className="h-4 w-4" aria-hidden />
        </button>
      </div>
      <div className="px-3 py-2">
        <div className="relative">
          <Search className="pointer-events-none absolute left-2.5 top-2.5 h-4 w-4 text-muted-foreground" aria-hidden />
          <input
            ref={searchBox}
            type="search"
            value={query}
            onChange={(e) => onQuery(e.target.value)}
            placeholder="Search meeting evidence…"
            aria-label="Search meeting evidence"
            className={`w-full rounded-md border border-input bg-background py-2 pl-8 text-sm ${query ? 'pr-8' : 'pr-2'} placeholder:text-muted-foreground focus-visible:outline-2 focus-visible:outline-ring [&::-webkit-search-cancel-button]:hidden`}
          />
          {query !== '' && (
            <button
              type="button"
              aria-label="Clear meeting search"
              onClick={() => {
                onQuery('');
                searchBox.current?.focus();
              }}
              className={`absolute right-1.5 top-1.5 rounded p-1 text-muted-foreground hover:bg-accent ${focusRing}`}
            >
              <X className="h-3.5 w-3.5" aria-hidden />
            </button>
          )}
        </div>
      </div>
      <nav aria-label="Main" className="flex flex-col gap-0.5 px-3">
        <NavLink to="/" end className={({ isActive }) => navClass(isActive)}>
          <Home className="h-4 w-4" aria-hidden />
          Home
        </NavLink>
        <NavLink to="/actions" className={({ isActive }) => navClass(isActive)}>
          <ListChecks className="h-4 w-4" aria-hidden />
          Action Center
        </NavLink>
      </nav>
      <div className="mt-3 flex items-center justify-between px-6 text-xs font-semibold uppercase tracking-wide text-muted-foreground">
        <span className="flex items-center gap-2">
          <FolderOpen className="h-3.5 w-3.5" aria-hidden />
          Meeting Notes
        </span>
        {searching && isSearching && <span className="animate-pulse normal-case">Searching...</span>}
      </div>
      <div className="custom-scrollbar mt-1 min-h-0 flex-1 overflow-y-auto px-3 pb-2">
        {searching ? (
          <EvidenceSearchResults query={query} />
        ) : (
          <ul aria-label="Meetings" className="space-y-0.5">
            {meetings.map((m) => (
              <MeetingRow
                key={m.id}
                meeting={m}
                current={currentMeeting.id === m.id}
                onOpen={() => open(m)}
                onEdit={() => setRenaming(m)}
                onDelete={() => setDeleting(m.id)}
              />
            ))}
            {meetings.length === 0 && (
              <li className="px-3 py-2 text-sm text-muted-foreground">No meetings yet.</li>
            )}
          </ul>
        )}
      </div>
      <div className="space-y-2 border-t p-3">
        <RecordButton collapsed={false} recording={recording} />
        <div className="flex items-center gap-1 text-xs text-muted-foreground">
          <NavLink
            to="/settings"
            title="Settings"
            aria-label="Settings"
            className={({ isActive }) => `rounded-md p-1.5 hover:bg-accent ${focusRing} ${isActive ? 'text-accent-foreground' : ''}`}
          >
            <Settings className="h-4 w-4" aria-hidden />
          </NavLink>
          <About />
          <span className="flex-1" aria-hidden />
          <span data-testid="app-version">v{version}</span>
        </div>
      </div>
      {dialogs}
    </aside>
  );
}
