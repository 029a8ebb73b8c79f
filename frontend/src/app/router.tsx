import { lazy, Suspense, type ReactNode } from 'react';
import { Route, Routes } from 'react-router-dom';
import { RootLayout } from './layout';
import HomePage from './page';
import ActionsPage from './actions/page';
import DesignPage, { DesignSubPage, DESIGN_PAGES } from './design/page';
import NotFoundPage from './not-found';

// Pages that bring libraries of their own load when first opened, so the
// first page's script stays small.
const MeetingDetailsPage = lazy(() => import('./meeting-details/page'));
const NotePage = lazy(() => import('./notes/page'));
const SettingsPage = lazy(() => import('./settings/page'));

const later = (page: ReactNode) => <Suspense fallback={<div className="h-full" />}>{page}</Suspense>;

export function AppRoutes() {
  return (
    <Routes>
      <Route element={<RootLayout />}>
        <Route index element={<HomePage />} />
        <Route path="meeting-details" element={later(<MeetingDetailsPage />)} />
        <Route path="settings" element={later(<SettingsPage />)} />
        <Route path="actions" element={<ActionsPage />} />
        <Route path="design" element={<DesignPage />} />
        {(Object.keys(DESIGN_PAGES) as (keyof typeof DESIGN_PAGES)[]).map((page) => (
          <Route key={page} path={`design/${page}`} element={<DesignSubPage page={page} />} />
        ))}
        <Route path="notes/:id" element={later(<NotePage />)} />
        <Route path="*" element={<NotFoundPage />} />
      </Route>
    </Routes>
  );
}
