import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { useOnboardingGate } from '../../src/app/layout';
import { OnboardingProvider } from '../../src/contexts/OnboardingContext';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root;
let host: HTMLElement;

function Gate() {
  return <p id="gate">{String(useOnboardingGate())}</p>;
}

// The gate reads the status the onboarding context read.
function Probe() {
  return (
    <OnboardingProvider>
      <Gate />
    </OnboardingProvider>
  );
}

function withReply(reply: () => Promise<unknown>) {
  const calls: string[] = [];
  window.__PELKO__ = {
    invoke: (cmd) => {
      calls.push(cmd);
      return reply();
    },
    listen: async () => () => {},
    emit: async () => null,
    mediaUrl: () => null,
  };
  return calls;
}

const shown = () => host.querySelector('#gate')?.textContent;

beforeEach(() => {
  host = document.createElement('div');
  document.body.appendChild(host);
  root = createRoot(host);
});

afterEach(() => {
  act(() => root.unmount());
  host.remove();
  delete window.__PELKO__;
});

describe('the onboarding gate', () => {
  it.each([
    ['no stored status', () => Promise.resolve(null), 'onboarding'],
    ['a status not completed', () => Promise.resolve({ completed: false, current_step: 2 }), 'onboarding'],
    ['a completed flag that is not a boolean', () => Promise.resolve({ completed: 'true' }), 'onboarding'],
    ['a status without the flag', () => Promise.resolve({}), 'onboarding'],
    ['a failed read', () => Promise.reject('Failed to access store: denied'), 'onboarding'],
    ['a completed status', () => Promise.resolve({ completed: true, current_step: 4 }), 'main'],
  ])('with %s shows %s', async (_name, reply, expected) => {
    const calls = withReply(reply);
    await act(async () => root.render(<Probe />));
    expect(shown()).toBe(expected);
    expect(calls.filter((cmd) => cmd === 'get_onboarding_status')).toEqual(['get_onboarding_status']);
  });

  it('shows neither while the status is read, so the main interface never flashes before the guide', async () => {
    const pending: ((value: unknown) => void)[] = [];
    withReply(() => new Promise((resolve) => pending.push(resolve)));
    await act(async () => root.render(<Probe />));
    expect(shown()).toBe('deciding');
    await act(async () => pending.forEach((answer) => answer(null)));
    expect(shown()).toBe('onboarding');
  });

  it('asks nothing outside the desktop shell and shows the main interface at once', async () => {
    await act(async () => root.render(<Probe />));
    expect(shown()).toBe('main');
  });
});
