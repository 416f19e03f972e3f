// A local stand-in for the Coinglass data gateway: the paths the fetchers call, answered with a small fixed market in
// the gateway's envelope, and 401 without the expected X-API-Key. Unknown paths are 404. `hits` counts the requests
// per path (with the right key) and `refused` those without it.
import { createServer } from 'node:http';

export const COINS = [
  {
    symbol: 'ETH', current_price: 3921.45, avg_funding_rate_by_oi: 0.0102, avg_funding_rate_by_vol: 0.0095,
    market_cap_usd: 4.73e11, open_interest_market_cap_ratio: 0.0702, open_interest_usd: 3.321e10,
    open_interest_quantity: 8468000, open_interest_change_percent_24h: -1.84, price_change_percent_24h: -2.41,
    long_short_ratio_5m: 0.94, long_short_ratio_1h: 1.03, long_volume_usd_5m: 4.1e7, short_volume_usd_5m: 4.36e7,
    liquidation_usd_1h: 3.9e6, long_liquidation_usd_1h: 3.1e6, short_liquidation_usd_1h: 8.0e5,
  },
  {
    symbol: 'BTC', current_price: 104250.5, avg_funding_rate_by_oi: 0.0069, avg_funding_rate_by_vol: 0.0071,
    market_cap_usd: 2.07e12, open_interest_market_cap_ratio: 0.0335, open_interest_usd: 6.9412e10,
    open_interest_quantity: 665800, open_interest_change_percent_24h: 2.15, price_change_percent_24h: 1.32,
    long_short_ratio_5m: 1.12, long_short_ratio_1h: 1.08, long_volume_usd_5m: 9.8e7, short_volume_usd_5m: 8.75e7,
    liquidation_usd_1h: 5.2e6, long_liquidation_usd_1h: 1.4e6, short_liquidation_usd_1h: 3.8e6,
  },
  {
    symbol: 'SOL', current_price: 187.32, avg_funding_rate_by_oi: -0.0035, avg_funding_rate_by_vol: -0.0021,
    market_cap_usd: 9.8e10, open_interest_market_cap_ratio: 0.083, open_interest_usd: 8.14e9,
    open_interest_quantity: 43450000, open_interest_change_percent_24h: 6.7, price_change_percent_24h: 4.85,
    long_short_ratio_5m: 1.31, long_short_ratio_1h: 1.22, long_volume_usd_5m: 1.2e7, short_volume_usd_5m: 9.2e6,
    liquidation_usd_1h: 1.1e6, long_liquidation_usd_1h: 2.0e5, short_liquidation_usd_1h: 9.0e5,
  },
  {
    symbol: 'DOGE', current_price: 0.3812, avg_funding_rate_by_oi: 0.0151, market_cap_usd: 5.6e10,
    open_interest_usd: 2.47e9, open_interest_change_percent_24h: 0.4, price_change_percent_24h: -0.6,
    long_short_ratio_5m: 1.05, long_short_ratio_1h: null, liquidation_usd_1h: 4.2e5,
    long_liquidation_usd_1h: 3.0e5, short_liquidation_usd_1h: 1.2e5,
  },
  {
    // A fresh listing: no open interest or ratios yet.
    symbol: 'NEWT', current_price: 0.5214, avg_funding_rate_by_oi: 0.05, price_change_percent_24h: 18.2,
  },
  {
    symbol: 'HYPE', current_price: 38.91, avg_funding_rate_by_oi: 0.0125, market_cap_usd: 1.3e10,
    open_interest_usd: 1.62e9, open_interest_change_percent_24h: -3.2, price_change_percent_24h: -1.1,
    long_short_ratio_5m: 0.88, long_short_ratio_1h: 0.92, liquidation_usd_1h: 2.6e5,
    long_liquidation_usd_1h: 2.0e5, short_liquidation_usd_1h: 6.0e4,
  },
];

export const ARBITRAGE = [
  {
    symbol: 'NEWT', buy: { exchange: 'MEXC', open_interest_usd: 848218.28, funding_rate_interval: 4, funding_rate: -0.412 },
    sell: { exchange: 'Gate.io', open_interest_usd: 448263.5, funding_rate_interval: 4, funding_rate: 0.005 },
    apr: 912.4, funding: 0.417, fee: 0.03, spread: -0.09, next_funding_time: 1765728000000,
  },
  {
    symbol: 'DOGE', buy: { exchange: 'Bybit', open_interest_usd: 3.1e8, funding_rate_interval: 8, funding_rate: -0.002 },
    sell: { exchange: 'Binance', open_interest_usd: 9.6e8, funding_rate_interval: 8, funding_rate: 0.0191 },
    apr: 23.1, funding: 0.0211, fee: 0.04, spread: 0.012, next_funding_time: 1765728000000,
  },
];

export const ACCUM = [
  { symbol: 'BTC', stablecoin_margin_list: [{ exchange: 'Binance', funding_rate: 0.0612 }, { exchange: 'OKX', funding_rate: 0.0538 }, { exchange: 'Bybit', funding_rate: 0.0581 }], token_margin_list: [{ exchange: 'Binance', funding_rate: 0.041 }] },
  { symbol: 'ETH', stablecoin_margin_list: [{ exchange: 'Binance', funding_rate: 0.0744 }, { exchange: 'OKX', funding_rate: 0.0702 }, { exchange: 'Bybit', funding_rate: -0.0121 }], token_margin_list: [] },
  { symbol: 'SOL', stablecoin_margin_list: [{ exchange: 'Binance', funding_rate: -0.0233 }, { exchange: 'OKX', funding_rate: -0.0198 }], token_margin_list: [] },
];

export const LIQUIDATION = [
  {
    symbol: 'ETH', liquidation_usd_24h: 5.12e7, long_liquidation_usd_24h: 4.21e7, short_liquidation_usd_24h: 9.1e6,
    liquidation_usd_12h: 3.3e7, long_liquidation_usd_12h: 2.9e7, short_liquidation_usd_12h: 4.0e6,
    liquidation_usd_4h: 8.7e6, long_liquidation_usd_4h: 7.9e6, short_liquidation_usd_4h: 8.0e5,
    liquidation_usd_1h: 3.9e6, long_liquidation_usd_1h: 3.1e6, short_liquidation_usd_1h: 8.0e5,
  },
  {
    symbol: 'BTC', liquidation_usd_24h: 8.228e7, long_liquidation_usd_24h: 2.84e7, short_liquidation_usd_24h: 5.388e7,
    liquidation_usd_12h: 4.1e7, long_liquidation_usd_12h: 1.2e7, short_liquidation_usd_12h: 2.9e7,
    liquidation_usd_4h: 1.14e7, long_liquidation_usd_4h: 4.0e6, short_liquidation_usd_4h: 7.4e6,
    liquidation_usd_1h: 5.2e6, long_liquidation_usd_1h: 1.4e6, short_liquidation_usd_1h: 3.8e6,
  },
  {
    symbol: 'SOL', liquidation_usd_24h: 1.23e7, long_liquidation_usd_24h: 3.1e6, short_liquidation_usd_24h: 9.2e6,
    liquidation_usd_12h: 6.0e6, liquidation_usd_4h: 2.2e6, liquidation_usd_1h: 1.1e6,
  },
];

const OPTION_INFO = {
  BTC: [
    { exchange_name: 'All', open_interest: 361038.78, oi_market_share: 100, open_interest_change_24h: 2.72, open_interest_usd: 3.762e10, volume_usd_24h: 2.76e9, volume_change_percent_24h: 30.1 },
    { exchange_name: 'Deribit', open_interest: 262641.9, oi_market_share: 72.75, open_interest_change_24h: 2.1, open_interest_usd: 2.737e10, volume_usd_24h: 1.98e9, volume_change_percent_24h: 22.4 },
    { exchange_name: 'OKX', open_interest: 41211.2, oi_market_share: 11.41, open_interest_change_24h: -1.3, open_interest_usd: 4.29e9, volume_usd_24h: 2.9e8, volume_change_percent_24h: -8.2 },
  ],
  ETH: [
    { exchange_name: 'All', open_interest: 2841120.5, oi_market_share: 100, open_interest_change_24h: -0.8, open_interest_usd: 1.114e10, volume_usd_24h: 9.1e8, volume_change_percent_24h: 12.5 },
    { exchange_name: 'Deribit', open_interest: 2210331.1, oi_market_share: 77.8, open_interest_change_24h: -0.5, open_interest_usd: 8.67e9, volume_usd_24h: 7.0e8, volume_change_percent_24h: 10.2 },
  ],
};

const MAX_PAIN = {
  BTC: [
    { date: '261218', call_open_interest: 8953.7, put_open_interest: 6512.5, call_open_interest_notional: 9.33e8, put_open_interest_notional: 6.79e8, call_open_interest_market_value: 1.6e7, put_open_interest_market_value: 4.9e6, max_pain_price: '102000' },
    { date: '261226', call_open_interest: 52110.2, put_open_interest: 38120.9, call_open_interest_notional: 5.43e9, put_open_interest_notional: 3.97e9, call_open_interest_market_value: 2.1e8, put_open_interest_market_value: 9.8e7, max_pain_price: '100000' },
    { date: '270326', call_open_interest: 30110.0, put_open_interest: 21040.4, call_open_interest_notional: 3.14e9, put_open_interest_notional: 2.19e9, call_open_interest_market_value: 3.0e8, put_open_interest_market_value: 1.7e8, max_pain_price: '95000' },
  ],
  ETH: [
    { date: '261218', call_open_interest: 120300, put_open_interest: 98100, call_open_interest_notional: 4.72e8, put_open_interest_notional: 3.85e8, max_pain_price: '3800' },
    { date: '261226', call_open_interest: 690200, put_open_interest: 512300, call_open_interest_notional: 2.71e9, put_open_interest_notional: 2.01e9, max_pain_price: '3600' },
  ],
};

// Long/short-ratio signals (SOL not found) and the ranking, in the LSR gateway's envelope.
export const LSR_SIGNALS = [
  { symbol: 'BTCUSDT', found: true, ratio: 1.234, delta_2m: 0.0012, long_whales: 410, short_whales: 150 },
  { symbol: 'ETHUSDT', found: true, ratio: 0.912, delta_2m: -0.0004, long_whales: 120, short_whales: 260 },
  { symbol: 'SOLUSDT', found: false },
];
export const LSR_RANKING = [
  { symbol: 'DOGEUSDT', ratio: 2.1, delta_2m: -0.003 },
  { symbol: 'PEPEUSDT', ratio: 1.4, delta_2m: 0.0021 },
  { symbol: 'BTCUSDT', ratio: 1.234, delta_2m: 0.0012 },
];

const RSI = COINS.map((c, i) => ({ symbol: c.symbol, current_price: c.current_price, rsi_15m: 48 + i, rsi_1h: 52 - i, rsi_4h: 55, rsi_24h: 60 - 2 * i }));

function fearGreed() {
  const times = [];
  const values = [];
  const prices = [];
  for (let i = 0; i < 70; i++) {
    times.push(1759968000000 + i * 86400000);
    values.push(40 + ((i * 7) % 35));
    prices.push(98000 + i * 90);
  }
  return { data_list: values, price_list: prices, time_list: times };
}

function globalLongShort(symbol) {
  const out = [];
  for (let i = 0; i < 30; i++) {
    const longPct = 50 + ((i * 3 + symbol.length) % 12);
    out.push({
      time: 1765281600000 + i * 14400000,
      global_account_long_percent: longPct,
      global_account_short_percent: 100 - longPct,
      global_account_long_short_ratio: Number((longPct / (100 - longPct)).toFixed(2)),
    });
  }
  return out;
}

function answer(path, q) {
  const ok = (data) => ({ code: '0', msg: 'success', data });
  switch (path) {
    case '/api/futures/coins-markets':
      return ok(COINS);
    case '/api/futures/funding-rate/arbitrage':
      return ok(ARBITRAGE);
    case '/api/futures/funding-rate/accumulated-exchange-list':
      return ok(ACCUM);
    case '/api/futures/liquidation/coin-list':
      return ok(LIQUIDATION);
    case '/api/option/info':
      return OPTION_INFO[q.get('symbol')] ? ok(OPTION_INFO[q.get('symbol')]) : null;
    case '/api/option/max-pain':
      return MAX_PAIN[q.get('symbol')] ? ok(MAX_PAIN[q.get('symbol')]) : null;
    case '/api/futures/rsi/list':
      return ok(RSI);
    case '/api/index/fear-greed-history':
      return ok(fearGreed());
    case '/api/futures/global-long-short-account-ratio/history':
      return ok(globalLongShort(q.get('symbol') ?? ''));
    case '/api/lsr/signals':
      return { success: true, data: LSR_SIGNALS };
    case '/api/lsr/ranking':
      return { success: true, data: LSR_RANKING };
    default:
      return null;
  }
}

export async function startFakeCoinglass(key) {
  const hits = {};
  const refused = {};
  const server = createServer((req, res) => {
    const u = new URL(req.url, 'http://x');
    const send = (status, body) => {
      res.writeHead(status, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify(body));
    };
    if (req.headers['x-api-key'] !== key) {
      refused[u.pathname] = (refused[u.pathname] ?? 0) + 1;
      send(401, { code: '401', msg: 'API key missing or invalid' });
      return;
    }
    const body = answer(u.pathname, u.searchParams);
    if (!body) {
      send(404, { code: '404', msg: `no route ${u.pathname}` });
      return;
    }
    hits[u.pathname] = (hits[u.pathname] ?? 0) + 1;
    send(200, body);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    hits,
    refused,
    stop: () => new Promise((r) => server.close(r)),
  };
}
