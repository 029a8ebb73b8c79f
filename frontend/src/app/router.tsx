import { Route, Routes } from 'react-router-dom';
import { RootLayout } from './layout';
import HomePage from './page';
import MeetingDetailsPage from './meeting-details/page';
import SettingsPage from './settings/page';
import ActionsPage from './actions/page';
import DesignPage, { DesignSubPage, DESIGN_PAGES } from './design/page';
import NotePage from './notes/page';
import NotFoundPage from './not-found';

export function AppRoutes() {
  return (
    <Routes>
      <Route element={<RootLayout />}>
        <Route index element={<HomePage />} />
        <Route path="meeting-details" element={<MeetingDetailsPage />} />
        <Route path="settings" element={<SettingsPage />} />
        <Route path="actions" element={<ActionsPage />} />
        <Route path="design" element={<DesignPage />} />
        {(Object.keys(DESIGN_PAGES) as (keyof typeof DESIGN_PAGES)[]).map((page) => (
          <Route key={page} path={`design/${page}`} element={<DesignSubPage page={page} />} />
        ))}
        <Route path="notes/:id" element={<NotePage />} />
        <Route path="*" element={<NotFoundPage />} />
      </Route>
    </Routes>
  );
}
