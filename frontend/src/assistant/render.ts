// Markdown tree to VNodes. Model text only ever becomes a text child (escaped by Preact) or an http(s) href; no
// element takes HTML, and the set of elements is fixed here.
import { h, type ComponentChildren, type VNode } from 'preact';
import { parseInline, parseMarkdown, type Block, type Inline } from './markdown';

function inline(nodes: Inline[]): ComponentChildren[] {
  return nodes.map((n, k) => {
    switch (n.t) {
      case 'text':
        return n.v;
      case 'br':
        return h('br', { key: k });
      case 'code':
        return h('code', { key: k }, n.v);
      case 'b':
        return h('strong', { key: k }, inline(n.kids));
      case 'i':
        return h('em', { key: k }, inline(n.kids));
      case 's':
        return h('del', { key: k }, inline(n.kids));
      case 'a':
        return h('a', { key: k, href: n.href, target: '_blank', rel: 'noopener noreferrer' }, inline(n.kids));
    }
  });
}

// Headings start at h3: the answer sits inside a card whose own title is an h2.
const HEADINGS = ['h3', 'h4', 'h5', 'h6', 'h6', 'h6'] as const;

function blocks(nodes: Block[]): ComponentChildren[] {
  return nodes.map((n, k) => {
    switch (n.t) {
      case 'h':
        return h(HEADINGS[n.level - 1] ?? 'h6', { key: k }, inline(n.kids));
      case 'p':
        return h('p', { key: k }, inline(n.kids));
      case 'pre':
        return h('pre', { key: k }, h('code', null, n.v));
      case 'ul':
        return h('ul', { key: k }, n.items.map((it, j) => h('li', { key: j }, blocks(it))));
      case 'ol':
        return h('ol', { key: k, start: n.start }, n.items.map((it, j) => h('li', { key: j }, blocks(it))));
      case 'quote':
        return h('blockquote', { key: k }, blocks(n.kids));
      case 'hr':
        return h('hr', { key: k });
      case 'table':
        return h(
          'div',
          { key: k, class: 'table-wrap' },
          h(
            'table',
            null,
            h('thead', null, h('tr', null, n.head.map((c, j) => h('th', { key: j }, inline(c))))),
            h('tbody', null, n.rows.map((r, j) => h('tr', { key: j }, r.map((c, x) => h('td', { key: x }, inline(c)))))),
          ),
        );
    }
  });
}

export function renderMarkdown(text: string): VNode<any> {
  return h('div', { class: 'md' }, blocks(parseMarkdown(text)));
}

// One line of model text (a briefing point, a table cell): inline marks only, no blocks.
export function renderInline(text: string): VNode<any> {
  return h('span', { class: 'md-inline' }, inline(parseInline(String(text ?? ''))));
}
