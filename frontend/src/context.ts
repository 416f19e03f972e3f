import { createContext } from 'preact';
import { useContext, useEffect, useState } from 'preact/hooks';
import { ApiClient, sessionTokenStore } from './api';
import { Store, type AppState } from './store';

export interface Services {
  api: ApiClient;
  store: Store;
  refresh: (what: ('pnl' | 'positions' | 'proposals' | 'events' | 'risk' | 'auto' | 'equity')[]) => Promise<void>;
}

export const tokens = sessionTokenStore();
export const Ctx = createContext<Services>(null as unknown as Services);

export function useServices(): Services {
  return useContext(Ctx);
}

export function useAppState(): AppState {
  const { store } = useServices();
  const [s, setS] = useState(store.get());
  useEffect(() => store.subscribe(setS), [store]);
  return s;
}

// Current time, ticking every second, for countdowns.
export function useNow(): number {
  const [now, setNow] = useState(Date.now());
  useEffect(() => {
    const h = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(h);
  }, []);
  return now;
}
