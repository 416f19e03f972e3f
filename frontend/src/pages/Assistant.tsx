import { useEffect, useRef, useState } from 'preact/hooks';
import { Card, errorText } from '../components';
import { useServices } from '../context';
import { fmtTime } from '../format';
import { assistantApi } from '../assistant/api';
import {
  channelSummary,
  loadChat,
  replyEntry,
  saveChat,
  wireMessages,
  type ChatEntry,
  type ChatMode,
  type ChatState,
} from '../assistant/data';
import { renderMarkdown } from '../assistant/render';
import '../assistant/assistant.css';

// The conversation outlives the page component: a reply that arrives after the trader switched pages is still
// kept, and the session storage keeps it across reloads of the tab.
const storage = (() => {
  try {
    return globalThis.sessionStorage;
  } catch {
    return undefined;
  }
})();
let chat: ChatState = loadChat(storage);
let pending = false;
const listeners = new Set<() => void>();
function update(next: Partial<ChatState> & { pending?: boolean }) {
  if (next.pending !== undefined) pending = next.pending;
  chat = { entries: next.entries ?? chat.entries, mode: next.mode ?? chat.mode };
  saveChat(storage, chat);
  listeners.forEach((l) => l());
}

function useChat() {
  const [, setTick] = useState(0);
  useEffect(() => {
    const l = () => setTick((n) => n + 1);
    listeners.add(l);
    return () => void listeners.delete(l);
  }, []);
  return { chat, pending };
}

const MODE_CN: Record<ChatMode, string> = { default: '研究', devil: '拆台' };

function Message(props: { e: ChatEntry }) {
  const { e } = props;
  const mode = e.mode === 'devil' ? ' · 拆台模式' : '';
  if (e.role === 'user')
    return (
      <article class="msg msg-user" aria-label="你的消息">
        <header>
          <span>你</span>
          <time>{fmtTime(e.ts)}</time>
        </header>
        {e.content}
      </article>
    );
  if (e.kind === 'fallback')
    return (
      <article class="msg msg-fallback" aria-label="未得到模型回答">
        <header>
          <span>Orvex · 未得到模型回答{mode}</span>
          <time>{fmtTime(e.ts)}</time>
        </header>
        <p>没有模型通道给出回答（{e.content}）。</p>
        <p class="muted">
          依次尝试了本地 Orvex Gateway、Anthropic 与 DeepSeek。请确认 Gateway 已启动，或在「设置」页配置 Orvex Gateway 地址 /
          密钥、Anthropic 或 DeepSeek 密钥后再试。
        </p>
      </article>
    );
  if (e.kind === 'error')
    return (
      <article class="msg msg-error" aria-label="请求失败">
        <header>
          <span>请求失败</span>
          <time>{fmtTime(e.ts)}</time>
        </header>
        <p>{e.content}</p>
      </article>
    );
  return (
    <article class="msg msg-reply" aria-label="助手回答">
      <header>
        <span>Orvex 助手{mode}</span>
        <time>{fmtTime(e.ts)}</time>
      </header>
      {renderMarkdown(e.content)}
    </article>
  );
}

export function AssistantPage() {
  const { api } = useServices();
  const ai = assistantApi(api);
  const { chat: state, pending: busy } = useChat();
  const [text, setText] = useState('');
  const [channels, setChannels] = useState<ReturnType<typeof channelSummary> | null>(null);
  const log = useRef<HTMLDivElement>(null);

  useEffect(() => {
    let stop = false;
    api
      .settingsKeys()
      .then((keys) => !stop && setChannels(channelSummary(keys)))
      .catch(() => undefined); // the summary is a hint; the chat works without it
    return () => {
      stop = true;
    };
  }, [api]);

  useEffect(() => {
    log.current?.scrollTo({ top: log.current.scrollHeight });
  }, [state.entries.length, busy]);

  const send = async () => {
    const content = text.trim();
    if (!content || pending) return;
    const mode = chat.mode;
    const entries = [...chat.entries, { role: 'user', content, ts: Date.now(), mode } as ChatEntry];
    update({ entries, pending: true });
    setText('');
    let answer: ChatEntry;
    try {
      answer = replyEntry(await ai.chat(wireMessages(entries), mode), mode);
    } catch (e) {
      answer = { role: 'assistant', content: errorText(e), ts: Date.now(), kind: 'error', mode };
    }
    update({ entries: [...chat.entries, answer], pending: false });
  };

  const lastFallback = [...state.entries].reverse().find((e) => e.role === 'assistant')?.kind === 'fallback';

  return (
    <div class="chat">
      <Card
        title="助手"
        extra={
          <div class="market-head">
            <div class="seg" role="group" aria-label="模式">
              {(['default', 'devil'] as const).map((m) => (
                <button
                  type="button"
                  key={m}
                  class={state.mode === m ? 'active' : ''}
                  aria-pressed={state.mode === m}
                  onClick={() => update({ mode: m })}
                >
                  {MODE_CN[m]}
                </button>
              ))}
            </div>
            <button type="button" disabled={busy || state.entries.length === 0} onClick={() => update({ entries: [] })}>
              清空对话
            </button>
          </div>
        }
      >
        <p class="muted chat-channels" aria-label="模型通道">
          只读研究助手：基于系统的实时快照回答，不能下单、审批或平仓。通道顺序：Orvex Gateway（{channels?.gateway ?? '—'}）→ Anthropic（
          {channels ? (channels.anthropic ? '已配置' : '未配置') : '—'}）→ DeepSeek（{channels ? (channels.deepseek ? '已配置' : '未配置') : '—'}）。
          {state.mode === 'devil' && ' 拆台模式：助手专门从市场结构上反驳你的看法。'}
        </p>
        {lastFallback && (
          <div class="notice" role="status">
            <p>未配置可用的模型通道：最近一次提问没有任何通道回答。</p>
          </div>
        )}
        <div class="chat-log" ref={log} role="log" aria-label="对话">
          {state.entries.length === 0 && <p class="muted">还没有对话。可以问行情、持仓、风控占用或某个 setup 的看法。</p>}
          {state.entries.map((e, i) => (
            <Message key={`${e.ts}-${i}`} e={e} />
          ))}
          {busy && (
            <p class="busy" role="status">
              <span class="spinner" aria-hidden="true" />
              等待回复…（通道依次超时时最长约 3 分钟）
            </p>
          )}
        </div>
        <form
          class="chat-form"
          onSubmit={(e) => {
            e.preventDefault();
            void send();
          }}
        >
          <label class="field">
            <span>消息</span>
            <textarea
              value={text}
              rows={3}
              onInput={(e) => setText(e.currentTarget.value)}
              onKeyDown={(e) => {
                if (e.key === 'Enter' && !e.shiftKey && !e.isComposing) {
                  e.preventDefault();
                  void send();
                }
              }}
            />
          </label>
          <div class="form-actions">
            <button type="submit" class="primary" disabled={busy || !text.trim()}>
              发送
            </button>
            <span class="muted hint">Enter 发送，Shift+Enter 换行</span>
          </div>
        </form>
      </Card>
    </div>
  );
}
