// The strategy-search routes, over the shared client. Task answers are read by `readTask` (data.ts).
import type { ApiClient } from '../api';
import type { SearchBlock } from './data';

const id = (s: string) => encodeURIComponent(s);

export function searchApi(api: ApiClient) {
  return {
    blocks: () => api.request<SearchBlock[]>('GET', '/api/search/blocks'),
    start: (body: Record<string, unknown>) => api.request<{ task_id: string; status: string }>('POST', '/api/search', body),
    task: (taskId: string) => api.request<unknown>('GET', `/api/search/${id(taskId)}`),
    cancel: (taskId: string) => api.request<unknown>('POST', `/api/search/${id(taskId)}/cancel`),
    save: (taskId: string, body: Record<string, unknown>) => api.request<unknown>('POST', `/api/search/${id(taskId)}/save`, body),
  };
}
export type SearchApi = ReturnType<typeof searchApi>;
