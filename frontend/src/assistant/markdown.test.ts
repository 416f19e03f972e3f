import type { VNode } from 'preact';
import { describe, expect, it } from 'vitest';
import { parseInline, parseMarkdown, safeHref } from './markdown';
import { renderInline, renderMarkdown } from './render';

interface Flat {
  tags: string[];
  props: Record<string, unknown>[];
  text: string;
}

// Walks the VNode tree: every element type, every prop, and the text that would reach the page.
function flatten(node: unknown, acc: Flat = { tags: [], props: [], text: '' }): Flat {
  if (node === null || node === undefined || typeof node === 'boolean') return acc;
  if (typeof node === 'string' || typeof node === 'number') {
    acc.text += String(node);
    return acc;
  }
  if (Array.isArray(node)) {
    for (const n of node) flatten(n, acc);
    return acc;
  }
  const v = node as VNode<Record<string, unknown>>;
  acc.tags.push(String(v.type));
  const { children, ...rest } = v.props;
  acc.props.push(rest);
  flatten(children, acc);
  return acc;
}

const ALLOWED = new Set([
  'div', 'span', 'p', 'h3', 'h4', 'h5', 'h6', 'strong', 'em', 'del', 'code', 'pre', 'ul', 'ol', 'li',
  'blockquote', 'hr', 'br', 'a', 'table', 'thead', 'tbody', 'tr', 'th', 'td',
]);
const ALLOWED_PROPS = new Set(['key', 'class', 'href', 'target', 'rel', 'start']);

function checkSafe(f: Flat) {
  for (const t of f.tags) expect(ALLOWED.has(t), `element ${t}`).toBe(true);
  for (const p of f.props) {
    for (const k of Object.keys(p)) expect(ALLOWED_PROPS.has(k), `prop ${k}`).toBe(true);
    if ('href' in p) expect(String(p.href)).toMatch(/^https?:\/\//);
  }
}

describe('hostile model text stays text', () => {
  it.each([
    ['script tag', '<script>alert(1)</script>', '<script>alert(1)</script>'],
    ['img onerror', '看图 <img src=x onerror=alert(1)> 完', '看图 <img src=x onerror=alert(1)> 完'],
    ['html block', '<div onclick="x()">\n<b>粗</b>\n</div>', '<div onclick="x()"><b>粗</b></div>'],
    ['javascript link', '[点我](javascript:alert(1))', '点我'],
    ['JaVaScRiPt link with spaces', '[点我]( JaVaScRiPt:alert(1) )', '点我'],
    ['data link', '[x](data:text/html;base64,PHNjcmlwdD4=)', 'x'],
    ['protocol-relative link', '[x](//evil.example/a)', 'x'],
    ['autolink to javascript', '<javascript:alert(1)>', '<javascript:alert(1)>'],
    ['script inside bold', '**<script>x</script>**', '<script>x</script>'],
    ['script inside a code block', '```html\n<script>x</script>\n```', '<script>x</script>'],
    ['script in a table cell', '| a | b |\n|---|---|\n| <script>1</script> | <img src=x onerror=y> |', 'ab<script>1</script><img src=x onerror=y>'],
    ['html entity is not decoded', '&lt;script&gt;', '&lt;script&gt;'],
  ])('%s', (_, src, text) => {
    const f = flatten(renderMarkdown(src));
    checkSafe(f);
    expect(f.text).toBe(text);
    expect(f.tags).not.toContain('script');
    expect(f.tags).not.toContain('img');
  });

  it('a link keeps only an http(s) address and opens without access to this page', () => {
    const f = flatten(renderMarkdown('见 [文档](https://example.com/a?b=1) 与 <http://127.0.0.1:8000/x>'));
    checkSafe(f);
    const links = f.props.filter((p) => 'href' in p);
    expect(links.map((l) => l.href)).toEqual(['https://example.com/a?b=1', 'http://127.0.0.1:8000/x']);
    for (const l of links) expect(l.rel).toBe('noopener noreferrer');
    expect(f.text).toBe('见 文档 与 http://127.0.0.1:8000/x');
  });

  it.each([
    ['https://a.example/x', 'https://a.example/x'],
    ['HTTP://A.example', 'http://a.example/'],
    ['javascript:alert(1)', null],
    ['https://a.example/\u0000x', null],
    ['https://a b', null],
    ['/relative', null],
    ['mailto:a@b.c', null],
  ])('safeHref(%j)', (raw, want) => expect(safeHref(raw)).toBe(want));

  it('deep nesting ends in text instead of recursing without bound', () => {
    const quotes = '>'.repeat(5000) + ' 深';
    const f = flatten(renderMarkdown(quotes));
    checkSafe(f);
    expect(f.text).toContain('深');
    const stars = '**'.repeat(3000) + 'x';
    expect(flatten(renderMarkdown(stars)).text).toContain('x');
  });

  it('a long run of unmatched markers is read quickly and kept as written', () => {
    const src = '**`' + '[a *b _c '.repeat(20000);
    const f = flatten(renderMarkdown(src));
    expect(f.text === src.trim()).toBe(true);
    // Every bracket finds the one "](" far away, on the next line: none of them may take it, and the search stays
    // linear.
    const far = '['.repeat(30000) + '\n](https://a.example/) ' + '`'.repeat(3) + 'x'.repeat(30000) + '``';
    const ff = flatten(renderMarkdown(far));
    expect(ff.text === far.replace('\n', '')).toBe(true);
    expect(ff.tags).not.toContain('a');
  });
});

describe('the Markdown that answers use', () => {
  it('headings, paragraphs with line breaks, emphasis, inline code', () => {
    expect(parseMarkdown('## 结论\n第一行 **重点** 与 *斜体*\n第二行 `BTC-PERP` ~~删~~')).toEqual([
      { t: 'h', level: 2, kids: [{ t: 'text', v: '结论' }] },
      {
        t: 'p',
        kids: [
          { t: 'text', v: '第一行 ' },
          { t: 'b', kids: [{ t: 'text', v: '重点' }] },
          { t: 'text', v: ' 与 ' },
          { t: 'i', kids: [{ t: 'text', v: '斜体' }] },
          { t: 'br' },
          { t: 'text', v: '第二行 ' },
          { t: 'code', v: 'BTC-PERP' },
          { t: 'text', v: ' ' },
          { t: 's', kids: [{ t: 'text', v: '删' }] },
        ],
      },
    ]);
  });

  it('snake_case names, lone stars and escaped marks stay as written', () => {
    expect(parseInline('close_reason 与 take_profit_pct, 2 * 3 = 6, \\*不是斜体\\*')).toEqual([
      { t: 'text', v: 'close_reason 与 take_profit_pct, 2 * 3 = 6, *不是斜体*' },
    ]);
  });

  it('nested lists, ordered lists with their start, quotes and rules', () => {
    const blocks = parseMarkdown('- 一\n  - 一.一\n- 二\n\n3. 三\n4. 四\n\n> 引用 **粗**\n\n---');
    expect(blocks.map((b) => b.t)).toEqual(['ul', 'ol', 'quote', 'hr']);
    const ul = blocks[0] as Extract<(typeof blocks)[number], { t: 'ul' }>;
    expect(ul.items).toHaveLength(2);
    expect(ul.items[0].map((b) => b.t)).toEqual(['p', 'ul']);
    expect((blocks[1] as { start: number }).start).toBe(3);
    const f = flatten(renderMarkdown('- 一\n  - 一.一\n- 二'));
    expect(f.tags.filter((t) => t === 'ul')).toHaveLength(2);
    expect(f.tags.filter((t) => t === 'li')).toHaveLength(3);
  });

  it('a simple table with a missing cell and an escaped bar', () => {
    const [t] = parseMarkdown('| 品种 | 观点 |\n|:---|---:|\n| BTC | 多 \\| 空 |\n| ETH |');
    expect(t.t).toBe('table');
    const f = flatten(renderMarkdown('| 品种 | 观点 |\n|:---|---:|\n| BTC | 多 \\| 空 |\n| ETH |'));
    expect(f.tags.filter((x) => x === 'td')).toHaveLength(4);
    expect(f.text).toBe('品种观点BTC多 | 空ETH');
  });

  it('a fenced block keeps its text verbatim until the closing fence or the end', () => {
    expect(parseMarkdown('```json\n{"a": "**b**"}\n```\n后文')).toEqual([
      { t: 'pre', lang: 'json', v: '{"a": "**b**"}' },
      { t: 'p', kids: [{ t: 'text', v: '后文' }] },
    ]);
    expect(parseMarkdown('```\n未闭合')).toEqual([{ t: 'pre', lang: '', v: '未闭合' }]);
  });

  it('one line for lists and cells: inline marks only, block marks kept as text', () => {
    const f = flatten(renderInline('- **BTC** <b>x</b>'));
    checkSafe(f);
    expect(f.tags).toEqual(['span', 'strong']);
    expect(f.text).toBe('- BTC <b>x</b>');
  });
});
