// A small Markdown reader for model answers. It builds a plain tree of a few node kinds and never HTML: raw tags in
// the text stay text, and links keep only http(s) addresses. The renderer (render.ts) turns the tree into VNodes.

export type Inline =
  | { t: 'text'; v: string }
  | { t: 'br' }
  | { t: 'code'; v: string }
  | { t: 'b' | 'i' | 's'; kids: Inline[] }
  | { t: 'a'; href: string; kids: Inline[] };

export type Block =
  | { t: 'h'; level: number; kids: Inline[] }
  | { t: 'p'; kids: Inline[] }
  | { t: 'pre'; lang: string; v: string }
  | { t: 'ul'; items: Block[][] }
  | { t: 'ol'; start: number; items: Block[][] }
  | { t: 'quote'; kids: Block[] }
  | { t: 'hr' }
  | { t: 'table'; head: Inline[][]; rows: Inline[][][] };

// Deeper nesting than this (quotes in lists in quotes…) is read as plain text: a hostile answer cannot recurse far.
const MAX_DEPTH = 8;

// Only absolute http(s) addresses become links; anything else (javascript:, data:, relative paths) stays text.
export function safeHref(raw: string): string | null {
  const s = raw.trim();
  if (!/^https?:\/\//i.test(s) || /[\s\u0000-\u001f\u007f]/.test(s)) return null;
  try {
    const u = new URL(s);
    return u.protocol === 'http:' || u.protocol === 'https:' ? u.href : null;
  } catch {
    return null;
  }
}

const PUNCT = /[\\`*_{}[\]()#+\-.!|~<>]/;
const WORD = /[\p{L}\p{N}]/u;

// The ")" that closes a link address, allowing balanced parentheses inside it; -1 at a line end or the text end.
function closingParen(src: string, from: number): number {
  let depth = 0;
  for (let j = from; j < src.length && j < from + 2048; j++) {
    const ch = src[j];
    if (ch === '\n') return -1;
    if (ch === '(') depth++;
    else if (ch === ')') {
      if (depth === 0) return j;
      depth--;
    }
  }
  return -1;
}

export function parseInline(src: string, depth = 0): Inline[] {
  const out: Inline[] = [];
  let text = '';
  const flush = () => {
    if (text) out.push({ t: 'text', v: text });
    text = '';
  };
  // The first closer at or after a position, remembered per delimiter: a later search that starts at or before the
  // remembered hit finds the same one, and a delimiter with no closer has none later either. This keeps long runs of
  // unmatched or far-matched markers linear.
  const seen = new Map<string, number>();
  const find = (tok: string, from: number): number => {
    const at = seen.get(tok);
    if (at !== undefined && (at < 0 || at >= from)) return at;
    const j = src.indexOf(tok, from);
    seen.set(tok, j);
    return j;
  };
  const nested = (s: string): Inline[] => (depth >= MAX_DEPTH ? [{ t: 'text', v: s }] : parseInline(s, depth + 1));
  let i = 0;
  while (i < src.length) {
    const c = src[i];
    if (c === '\\' && i + 1 < src.length && PUNCT.test(src[i + 1])) {
      text += src[i + 1];
      i += 2;
      continue;
    }
    if (c === '\n') {
      flush();
      out.push({ t: 'br' });
      i++;
      continue;
    }
    if (c === '`') {
      let n = 1;
      while (src[i + n] === '`') n++;
      const fence = '`'.repeat(n);
      const j = find(fence, i + n);
      if (j > i + n) {
        flush();
        out.push({ t: 'code', v: src.slice(i + n, j).replace(/\n/g, ' ') });
        i = j + n;
        continue;
      }
      text += fence;
      i += n;
      continue;
    }
    if ((c === '*' || c === '_' || c === '~') && src[i + 1] === c) {
      const tok = c + c;
      const j = find(tok, i + 2);
      if (j > i + 2 && (c !== '_' || !WORD.test(src[i - 1] ?? ''))) {
        flush();
        out.push({ t: c === '~' ? 's' : 'b', kids: nested(src.slice(i + 2, j)) });
        i = j + 2;
        continue;
      }
      text += tok;
      i += 2;
      continue;
    }
    if ((c === '*' || c === '_') && src[i + 1] !== ' ' && !(c === '_' && WORD.test(src[i - 1] ?? ''))) {
      const j = find(c, i + 1);
      // For "_" the closer must end a word, so snake_case names stay as written.
      if (j > i + 1 && src[j - 1] !== ' ' && (c !== '_' || !WORD.test(src[j + 1] ?? ''))) {
        flush();
        out.push({ t: 'i', kids: nested(src.slice(i + 1, j)) });
        i = j + 1;
        continue;
      }
      text += c;
      i++;
      continue;
    }
    if (c === '[') {
      const close = find('](', i + 1);
      const end = close < 0 ? -1 : closingParen(src, close + 2);
      // Labels are short: a "](" far away is not this bracket's.
      if (close > i + 1 && close - i <= 1000 && end > close && !src.slice(i + 1, close).includes('\n')) {
        const label = src.slice(i + 1, close);
        const href = safeHref(src.slice(close + 2, end));
        flush();
        const kids = nested(label);
        if (href) out.push({ t: 'a', href, kids });
        else out.push(...kids);
        i = end + 1;
        continue;
      }
    }
    if (c === '<') {
      const m = /^<(https?:\/\/[^\s<>]+)>/i.exec(src.slice(i, i + 2048));
      const href = m && safeHref(m[1]);
      if (m && href) {
        flush();
        out.push({ t: 'a', href, kids: [{ t: 'text', v: m[1] }] });
        i += m[0].length;
        continue;
      }
    }
    text += c;
    i++;
  }
  flush();
  return out;
}

const FENCE = /^ {0,3}(`{3,}|~{3,})\s*([\w+-]*)/;
const HEADING = /^ {0,3}(#{1,6})\s+(.*?)\s*#*\s*$/;
const HR = /^ {0,3}([-*_])( *\1){2,}\s*$/;
const BULLET = /^( *)([-*+])\s+(.*)$/;
const ORDERED = /^( *)(\d{1,9})[.)]\s+(.*)$/;
const QUOTE = /^ {0,3}> ?(.*)$/;
const TABLE_SEP = /^\s*\|?\s*:?-{2,}:?\s*(\|\s*:?-{2,}:?\s*)*\|?\s*$/;

function cells(line: string): string[] {
  let s = line.trim();
  if (s.startsWith('|')) s = s.slice(1);
  if (s.endsWith('|') && !s.endsWith('\\|')) s = s.slice(0, -1);
  const out: string[] = [];
  let cur = '';
  for (let i = 0; i < s.length; i++) {
    if (s[i] === '\\' && s[i + 1] === '|') {
      cur += '|';
      i++;
    } else if (s[i] === '|') {
      out.push(cur.trim());
      cur = '';
    } else cur += s[i];
  }
  out.push(cur.trim());
  return out;
}

function startsBlock(line: string, next: string | undefined): boolean {
  return (
    FENCE.test(line) ||
    HEADING.test(line) ||
    HR.test(line) ||
    QUOTE.test(line) ||
    BULLET.test(line) ||
    ORDERED.test(line) ||
    (line.includes('|') && next !== undefined && TABLE_SEP.test(next))
  );
}

export function parseMarkdown(src: string, depth = 0): Block[] {
  const lines = String(src ?? '').replace(/\r\n?/g, '\n').split('\n');
  const out: Block[] = [];
  const inline = (s: string) => parseInline(s, depth);
  let i = 0;
  while (i < lines.length) {
    const line = lines[i];
    if (!line.trim()) {
      i++;
      continue;
    }
    if (depth >= MAX_DEPTH) {
      out.push({ t: 'p', kids: [{ t: 'text', v: lines.slice(i).join('\n') }] });
      break;
    }
    const fence = FENCE.exec(line);
    if (fence) {
      const body: string[] = [];
      i++;
      while (i < lines.length && !lines[i].trim().startsWith(fence[1])) body.push(lines[i++]);
      i++; // the closing fence (or the end)
      out.push({ t: 'pre', lang: fence[2], v: body.join('\n') });
      continue;
    }
    const h = HEADING.exec(line);
    if (h) {
      out.push({ t: 'h', level: h[1].length, kids: inline(h[2]) });
      i++;
      continue;
    }
    if (HR.test(line)) {
      out.push({ t: 'hr' });
      i++;
      continue;
    }
    if (QUOTE.test(line)) {
      const body: string[] = [];
      while (i < lines.length && QUOTE.test(lines[i])) body.push(QUOTE.exec(lines[i++])![1]);
      out.push({ t: 'quote', kids: parseMarkdown(body.join('\n'), depth + 1) });
      continue;
    }
    if (line.includes('|') && i + 1 < lines.length && TABLE_SEP.test(lines[i + 1])) {
      const head = cells(line);
      i += 2;
      const rows: Inline[][][] = [];
      while (i < lines.length && lines[i].trim() && lines[i].includes('|')) {
        const r = cells(lines[i++]);
        rows.push(head.map((_, k) => inline(r[k] ?? '')));
      }
      out.push({ t: 'table', head: head.map(inline), rows });
      continue;
    }
    const b = BULLET.exec(line);
    const o = b ? null : ORDERED.exec(line);
    if (b || o) {
      const m = (b ?? o)!;
      const indent = m[1].length;
      const marker = b ? BULLET : ORDERED;
      const items: string[][] = [];
      while (i < lines.length) {
        const l = lines[i];
        const mm = marker.exec(l);
        if (mm && mm[1].length === indent) {
          items.push([mm[3]]);
          i++;
          continue;
        }
        // Deeper-indented lines (a nested list, a continued item) belong to the current item; a blank line ends
        // the list unless the next line is indented or another item of it.
        if (l.trim() && (l.length - l.trimStart().length > indent) && items.length) {
          items[items.length - 1].push(l.slice(Math.min(indent + 2, l.length - l.trimStart().length)));
          i++;
          continue;
        }
        if (!l.trim() && i + 1 < lines.length) {
          const nx = lines[i + 1];
          const nm = marker.exec(nx);
          if ((nm && nm[1].length === indent) || (nx.trim() && nx.length - nx.trimStart().length > indent)) {
            i++;
            continue;
          }
        }
        break;
      }
      const parsed = items.map((it) => parseMarkdown(it.join('\n'), depth + 1));
      out.push(b ? { t: 'ul', items: parsed } : { t: 'ol', start: Number(o![2]), items: parsed });
      continue;
    }
    const para: string[] = [line];
    i++;
    while (i < lines.length && lines[i].trim() && !startsBlock(lines[i], lines[i + 1])) para.push(lines[i++]);
    out.push({ t: 'p', kids: inline(para.map((l) => l.trim()).join('\n')) });
  }
  return out;
}
