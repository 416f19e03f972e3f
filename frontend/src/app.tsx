import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { ApiClient, ApiError } from './api';
import { ConfirmDialog } from './components';
import { Ctx, tokens, useAppState, useServices, type Services } from './context';
import { Dashboard } from './pages/Dashboard';
import { RiskPage } from './pages/Risk';
import { MarketPage } from './pages/Market';
import { DerivativesPage } from './pages/Derivatives';
import { SettingsPage } from './pages/Settings';
import { StrategiesPage } from './pages/Strategies';
import { BacktestsPage } from './pages/Backtests';
import { SearchPage } from './pages/Search';
import { AssistantPage } from './pages/Assistant';
import { BriefingPage } from './pages/Briefing';
import { ArtifactsPage } from './pages/Artifacts';
import { IctRadarPage } from './pages/IctRadar';
import { OptionsRadarPage } from './pages/OptionsRadar';
import { ResearchPage } from './pages/Research';
import { Store } from './store';
import type { ServiceHealth } from './types';
import { defaultWsUrl, PushClient } from './ws';

const PAGES = [
  { id: 'dashboard', title: '总览' },
  { id: 'market', title: '行情' },
  { id: 'derivatives', title: '衍生品' },
  { id: 'research', title: '研究' },
  { id: 'ict', title: 'ICT 雷达' },
  { id: 'options', title: '期权雷达' },
  { id: 'strategies', title: '策略' },
  { id: 'backtest', title: '回测' },
  { id: 'search', title: '搜索' },
  { id: 'briefing', title: '简报' },
  { id: 'assistant', title: '助手' },
  { id: 'charts', title: '图表' },
  { id: 'risk', title: '风控' },
  { id: 'settings', title: '设置' },
] as const;
type PageId = (typeof PAGES)[number]['id'];

function pageFromHash(): PageId {
  const h = window.location.hash.replace(/^#\/?/, '');
  return (PAGES.find((p) => p.id === h)?.id ?? 'dashboard') as PageId;
}

export function App() {
  const [needToken, setNeedToken] = useState(false);
  const push = useRef<PushClient | null>(null);
  const services = useMemo<Services>(() => {
    const api = new ApiClient(tokens);
    const store = new Store();
    const loaders = {
      pnl: async () => store.set({ pnl: await api.pnl() }),
      equity: async () => store.set({ equity: await api.equityCurve() }),
      positions: async () => store.set({ positions: await api.positions() }),
      proposals: async () =>
        store.set({ proposals: (await api.proposals()).filter((p) => p.status === 'pending') }),
      events: async () => store.set({ events: await api.events(50) }),
      risk: async () => store.set({ risk: await api.risk() }),
      auto: async () => store.set({ autoApprove: await api.autoApprove() }),
    };
    const refresh: Services['refresh'] = async (what) => {
      // One failing read (e.g. 503 while the server starts) must not stop the others.
      await Promise.all(what.map((w) => loaders[w]().catch(() => undefined)));
    };
    return { api, store, refresh };
  }, []);

  useEffect(() => {
    const { api, store, refresh } = services;
    api.onUnauthorized = () => setNeedToken(true);
    const loadAll = async () => {
      try {
        const h = await api.health();
        store.set({ mode: h.mode });
      } catch {
        /* the status bar shows the /ws state */
      }
      await refresh(['pnl', 'equity', 'positions', 'proposals', 'events', 'risk', 'auto']);
    };
    void loadAll();
    // Positions carry their own live PnL only when read; re-read them (at most every 2 s) while prices move.
    let lastPositions = 0;
    const ws = new PushClient({
      url: () => defaultWsUrl(window.location, tokens.get()),
      onState: (s) => {
        store.set({ ws: s });
        if (s === 'open') void loadAll(); // catch up with what was missed while disconnected
      },
      onPush: (env) => {
        store.push(env);
        // The journal pushes only manual closes as "event": re-read it when trading state changes.
        if (['proposal.new', 'proposal.update', 'position.update', 'position.close'].includes(env.type))
          void refresh(['events']);
        if (env.type === 'pnl.update' && store.get().positions.length > 0 && Date.now() - lastPositions > 2000) {
          lastPositions = Date.now();
          void refresh(['positions']);
        }
      },
    });
    push.current = ws;
    ws.start();
    // The kill switch has no push: poll the risk status.
    const riskTimer = setInterval(() => void refresh(['risk']), 5000);
    return () => {
      push.current = null;
      ws.stop();
      clearInterval(riskTimer);
    };
  }, [services]);

  const [page, setPage] = useState<PageId>(pageFromHash());
  useEffect(() => {
    const on = () => setPage(pageFromHash());
    window.addEventListener('hashchange', on);
    return () => window.removeEventListener('hashchange', on);
  }, []);

  return (
    <Ctx.Provider value={services}>
      <div class="shell">
        <header class="topbar">
          <div class="brand">Orvex 量化工作台</div>
          <nav aria-label="页面">
            {PAGES.map((p) => (
              <a
                key={p.id}
                href={`#/${p.id}`}
                class={page === p.id ? 'active' : ''}
                aria-current={page === p.id ? 'page' : undefined}
              >
                {p.title}
              </a>
            ))}
          </nav>
        </header>
        <StatusBar />
        <main class="content">
          {page === 'dashboard' && <Dashboard />}
          {page === 'risk' && <RiskPage />}
          {page === 'market' && <MarketPage />}
          {page === 'derivatives' && <DerivativesPage />}
          {page === 'settings' && <SettingsPage />}
          {page === 'strategies' && <StrategiesPage />}
          {page === 'backtest' && <BacktestsPage />}
          {page === 'search' && <SearchPage />}
          {page === 'briefing' && <BriefingPage />}
          {page === 'assistant' && <AssistantPage />}
          {page === 'charts' && <ArtifactsPage />}
          {page === 'research' && <ResearchPage />}
          {page === 'ict' && <IctRadarPage />}
          {page === 'options' && <OptionsRadarPage />}
        </main>
      </div>
      {needToken && (
        <TokenPrompt
          onDone={() => {
            setNeedToken(false);
            push.current?.reconnect(); // its earlier attempts were refused without the token
            void services.refresh(['pnl', 'equity', 'positions', 'proposals', 'events', 'risk', 'auto']);
          }}
        />
      )}
    </Ctx.Provider>
  );
}

function TokenPrompt(props: { onDone: () => void }) {
  const { api } = useServices();
  const [value, setValue] = useState('');
  const [err, setErr] = useState('');
  const submit = async (e: Event) => {
    e.preventDefault();
    tokens.set(value.trim());
    try {
      await api.pnl();
      props.onDone();
    } catch (x) {
      if (x instanceof ApiError && x.status === 401) {
        tokens.set(null);
        setErr('令牌无效，请检查后重新输入');
      } else props.onDone();
    }
  };
  return (
    <div class="backdrop">
      <div class="dialog" role="dialog" aria-modal="true" aria-labelledby="tok-title">
      <form onSubmit={submit}>
        <h2 id="tok-title">需要访问令牌</h2>
        <p class="muted">服务器启用了 API_TOKEN。令牌只保存在本次浏览会话中。</p>
        <label class="field">
          <span>访问令牌</span>
          <input type="password" value={value} onInput={(e) => setValue(e.currentTarget.value)} autoFocus />
        </label>
        {err && (
          <p class="error" role="alert">
            {err}
          </p>
        )}
        <div class="dialog-actions">
          <button type="submit" class="primary" disabled={!value.trim()}>
            确定
          </button>
        </div>
      </form>
      </div>
    </div>
  );
}

const SERVICE_NAMES: [string, string][] = [
  ['market_data', '行情'],
  ['signing', '签名'],
  ['orvex', '引擎'],
];
const STATUS_CN: Record<string, string> = { ok: '正常', degraded: '降级', down: '中断' };

function ServiceDot(props: { name: string; health?: ServiceHealth }) {
  const h = props.health;
  const cls = h ? h.status : 'unknown';
  const text = h ? (h.detail ? `${STATUS_CN[h.status] ?? h.status}（${h.detail}）` : STATUS_CN[h.status] ?? h.status) : '未知';
  return (
    <span class={`svc svc-${cls}`} title={`${props.name}：${text}`}>
      <i aria-hidden="true" />
      {props.name}：{text}
    </span>
  );
}

export function KillSwitchButton() {
  const { api, refresh } = useServices();
  const s = useAppState();
  const [open, setOpen] = useState(false);
  const tripped = s.risk?.kill_switch === 'tripped';
  if (!s.risk) return null;
  return (
    <>
      <button type="button" class={tripped ? '' : 'danger'} onClick={() => setOpen(true)}>
        {tripped ? '解除熔断' : '触发熔断'}
      </button>
      {open && (
        <ConfirmDialog
          title={tripped ? '解除熔断？' : '触发熔断？'}
          confirmLabel={tripped ? '确认解除' : '确认触发'}
          danger={!tripped}
          onClose={() => setOpen(false)}
          onConfirm={async () => {
            await api.killSwitch(tripped ? 'deactivate' : 'activate');
            await refresh(['risk']);
          }}
        >
          {tripped ? <p>解除后，新的提案可以再次执行。</p> : <p>触发后，所有新提案将被自动拒绝，不再产生新交易。</p>}
        </ConfirmDialog>
      )}
    </>
  );
}

function StatusBar() {
  const s = useAppState();
  const live = s.mode === 'live';
  const tripped = s.risk?.kill_switch === 'tripped';
  return (
    <div class={`statusbar ${live ? 'live' : ''}`} role="status" aria-label="系统状态">
      <span class={`mode ${live ? 'mode-live' : 'mode-dry'}`}>{s.mode === null ? '模式未知' : live ? '实盘' : '模拟'}</span>
      {SERVICE_NAMES.map(([k, n]) => (
        <ServiceDot key={k} name={n} health={s.status?.services?.[k]} />
      ))}
      <span class={`kill ${tripped ? 'kill-tripped' : ''}`}>
        熔断：{s.risk ? (tripped ? '已触发' : '正常') : '未知'}
      </span>
      <KillSwitchButton />
      <span class={`ws ws-${s.ws}`}>实时推送：{s.ws === 'open' ? '已连接' : '断开'}</span>
    </div>
  );
}
