import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { BrowserRouter } from 'react-router-dom';
import { ThemeProvider } from './theme/ThemeProvider';
import { AppRoutes } from './app/router';
import { askForTheFirstScreen } from './services/firstScreen';
import './styles/globals.css';

// The shell serves each route's page file under its own name too
// ("/settings.html"); the router knows the route by its path ("/settings").
const { pathname, search, hash } = window.location;
if (pathname.endsWith('.html')) {
  const route = pathname.replace(/(?:\/index)?\.html$/, '') || '/';
  window.history.replaceState(window.history.state, '', route + search + hash);
}

askForTheFirstScreen();

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <ThemeProvider>
      <BrowserRouter>
        <AppRoutes />
      </BrowserRouter>
    </ThemeProvider>
  </StrictMode>,
);
