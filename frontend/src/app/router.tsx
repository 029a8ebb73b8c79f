import { lazy, Suspense, type ReactNode } from 'react';
import { Route, Routes } from 'react-router-dom';
import { RootLayout } from './layout';
import HomePage from './page';
import NotFoundPage from './not-found';
import { DESIGN_PAGE_NAMES } from './design/names';

// Every page but home loads when first opened, so the first page's script
// holds only what home needs.
const ActionsPage = lazy(() => import('./actions/page'));
const DesignPage = lazy(() => import('./design/page'));
const DesignSubPage = lazy(() => import('./design/page').then((m) => ({ default: m.DesignSubPage })));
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
        <Route path="actions" element={later(<ActionsPage />)} />
        <Route path="design" element={later(<DesignPage />)} />
        {DESIGN_PAGE_NAMES.map((page) => (
          <Route key={page} path={`design/${page}`} element={later(<DesignSubPage page={page} />)} />
        ))}
        <Route path="notes/:id" element={later(<NotePage />)} />
        <Route path="*" element={<NotFoundPage />} />
      </Route>
    </Routes>
  );
}
