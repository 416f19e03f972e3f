// A local stand-in for the public option market data of Bybit's v5 API: instruments and tickers of BTC and ETH
// options over three expiries a few days to weeks ahead, in the exchange's envelope (all numbers as texts). The book
// holds clear anomalies for the options radar to find: one far call with a spiking IV and volume, one strike holding
// most of an expiry's open interest (and gamma), and puts priced well above calls. `hits` counts requests per path;
// `unknown` keeps requests for paths it does not serve, so a failing test can say what the client asked for.
import { createServer } from 'node:http';

const UNDERLYING = { BTC: 100_000, ETH: 3_900 };
const STRIKE_STEP = { BTC: 2_000, ETH: 100 };
const MONTHS = ['JAN', 'FEB', 'MAR', 'APR', 'MAY', 'JUN', 'JUL', 'AUG', 'SEP', 'OCT', 'NOV', 'DEC'];

// Expiry dates at 08:00 UTC, 3, 10 and 38 days from now.
function expiries(now = Date.now()) {
  return [3, 10, 38].map((d) => {
    const t = new Date(now + d * 86_400_000);
    const ms = Date.UTC(t.getUTCFullYear(), t.getUTCMonth(), t.getUTCDate(), 8);
    const code = `${t.getUTCDate()}${MONTHS[t.getUTCMonth()]}${String(t.getUTCFullYear()).slice(2)}`;
    return { code, ms };
  });
}

// One option of the book: the smile is flat at 50 % with puts 8 points richer; the anomalies are set per strike.
function book(coin) {
  const u = UNDERLYING[coin];
  const step = STRIKE_STEP[coin];
  const out = [];
  expiries().forEach((exp, ei) => {
    for (let k = -4; k <= 4; k++) {
      const strike = u + k * step;
      for (const side of ['C', 'P']) {
        let iv = 0.5 + 0.01 * Math.abs(k) + (side === 'P' ? 0.08 : 0) + 0.02 * ei;
        let oi = 40 + 5 * (4 - Math.abs(k));
        let volume = 3 + Math.abs(k);
        let gamma = 0.00002 * (5 - Math.abs(k) * 0.8);
        // Far call of the first expiry: IV three times the rest, volume thirty times.
        if (ei === 0 && k === 4 && side === 'C') {
          iv = 1.6;
          volume = 300;
        }
        // One strike of the second expiry holds most of its open interest.
        if (ei === 1 && k === -2) {
          oi = 2_500;
          gamma = 0.0002;
        }
        const symbol = `${coin}-${exp.code}-${strike}-${side}`;
        const mark = Math.max(5, Math.round(u * iv * 0.04 * (side === 'C' ? Math.max(0.2, 1 - k / 8) : Math.max(0.2, 1 + k / 8))));
        out.push({ coin, symbol, side, strike, exp, iv, oi, volume, gamma, mark });
      }
    }
  });
  return out;
}

const s = (v) => String(v);

function instrument(o) {
  return {
    symbol: o.symbol,
    optionsType: o.side === 'C' ? 'Call' : 'Put',
    status: 'Trading',
    baseCoin: o.coin,
    quoteCoin: 'USD',
    settleCoin: 'USDC',
    launchTime: s(o.exp.ms - 30 * 86_400_000),
    deliveryTime: s(o.exp.ms),
    deliveryFeeRate: '0.00015',
    priceFilter: { minPrice: '5', maxPrice: '10000000', tickSize: '5' },
    lotSizeFilter: { maxOrderQty: '500', minOrderQty: '0.01', qtyStep: '0.01' },
    displayName: '',
  };
}

function ticker(o) {
  const u = UNDERLYING[o.coin];
  const delta = o.side === 'C' ? 0.5 - (o.strike - u) / (16 * STRIKE_STEP[o.coin]) : -0.5 - (o.strike - u) / (16 * STRIKE_STEP[o.coin]);
  return {
    symbol: o.symbol,
    bid1Price: s(o.mark - 5),
    bid1Size: '1.5',
    bid1Iv: s((o.iv - 0.01).toFixed(4)),
    ask1Price: s(o.mark + 5),
    ask1Size: '1.2',
    ask1Iv: s((o.iv + 0.01).toFixed(4)),
    lastPrice: s(o.mark),
    highPrice24h: s(o.mark + 20),
    lowPrice24h: s(Math.max(5, o.mark - 20)),
    markPrice: s(o.mark),
    indexPrice: s(u),
    markIv: s(o.iv.toFixed(4)),
    underlyingPrice: s(u + 15),
    openInterest: s(o.oi),
    turnover24h: s(o.volume * u),
    volume24h: s(o.volume),
    totalVolume: s(o.volume * 10),
    totalTurnover: s(o.volume * 10 * u),
    delta: s(delta.toFixed(4)),
    gamma: s(o.gamma.toFixed(8)),
    vega: '12.5',
    theta: '-30.1',
    predictedDeliveryPrice: '0',
    change24h: '0',
  };
}

export async function startFakeBybit() {
  const hits = {};
  const unknown = [];
  const server = createServer((req, res) => {
    const u = new URL(req.url, 'http://x');
    const send = (status, body) => {
      res.writeHead(status, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify(body));
    };
    const ok = (result) => send(200, { retCode: 0, retMsg: 'OK', result, retExtInfo: {}, time: Date.now() });
    const q = u.searchParams;
    const coin = (q.get('baseCoin') ?? (q.get('symbol') ?? '').split('-')[0] ?? 'BTC').toUpperCase() || 'BTC';
    if (u.pathname === '/v5/market/time') {
      hits[u.pathname] = (hits[u.pathname] ?? 0) + 1;
      return ok({ timeSecond: s(Math.floor(Date.now() / 1000)), timeNano: s(Date.now() * 1e6) });
    }
    if (!['/v5/market/instruments-info', '/v5/market/tickers'].includes(u.pathname) || !UNDERLYING[coin]) {
      unknown.push(req.url);
      return send(404, { retCode: 10001, retMsg: `unknown path ${u.pathname}` });
    }
    if ((q.get('category') ?? 'option') !== 'option') {
      unknown.push(req.url);
      return send(200, { retCode: 10001, retMsg: 'params error: category', result: {}, time: Date.now() });
    }
    hits[u.pathname] = (hits[u.pathname] ?? 0) + 1;
    let list = book(coin);
    if (q.get('symbol')) list = list.filter((o) => o.symbol === q.get('symbol'));
    if (q.get('expDate')) list = list.filter((o) => o.exp.code === q.get('expDate').toUpperCase());
    if (u.pathname === '/v5/market/instruments-info') {
      return ok({ category: 'option', nextPageCursor: '', list: list.map(instrument) });
    }
    return ok({ category: 'option', list: list.map(ticker) });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    hits,
    unknown,
    expiryCodes: expiries().map((e) => e.code),
    stop: () => new Promise((r) => server.close(r)),
  };
}
