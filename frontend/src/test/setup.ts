// Grafana's runtime package reads its boot data when first imported; a test page has none.
(window as unknown as { grafanaBootData: unknown }).grafanaBootData = {
  settings: { featureToggles: {} },
  user: {},
  navTree: [],
};

class NoopObserver {
  observe() {}
  unobserve() {}
  disconnect() {}
}

const w = window as unknown as Record<string, unknown>;
w.ResizeObserver = w.ResizeObserver ?? NoopObserver;
w.IntersectionObserver = w.IntersectionObserver ?? NoopObserver;
w.matchMedia =
  w.matchMedia ??
  ((query: string) => ({
    matches: false,
    media: query,
    onchange: null,
    addListener() {},
    removeListener() {},
    addEventListener() {},
    removeEventListener() {},
    dispatchEvent: () => false,
  }));

import '@testing-library/jest-dom/vitest';
