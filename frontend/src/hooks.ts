import { useEffect, useState } from 'preact/hooks';

// Runs `load` now, then every `ms` while the page is visible, and at once when it becomes visible after a pause.
export function useVisibleRefresh(load: () => Promise<void>, ms: number) {
  useEffect(() => {
    let last = 0;
    const run = () => {
      last = Date.now();
      void load();
    };
    run();
    const h = setInterval(() => document.visibilityState === 'visible' && run(), ms);
    const onVisible = () => document.visibilityState === 'visible' && Date.now() - last >= ms && run();
    document.addEventListener('visibilitychange', onVisible);
    return () => {
      clearInterval(h);
      document.removeEventListener('visibilitychange', onVisible);
    };
  }, [load, ms]);
}

// The current time, ticking slowly: enough for "3 分钟前".
export function useClock(ms: number): number {
  const [now, setNow] = useState(Date.now());
  useEffect(() => {
    const h = setInterval(() => setNow(Date.now()), ms);
    return () => clearInterval(h);
  }, [ms]);
  return now;
}
