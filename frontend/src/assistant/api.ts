// The assistant's routes over the shared client. Answers are read into their page shapes by data.ts, which is where
// missing or odd fields are handled.
import type { ApiClient } from '../api';
import type { ChatMode, WireMessage } from './data';

const id = (s: string) => encodeURIComponent(s);

export interface ArtifactGenerate {
  symbol: string;
  limit: number;
  ict: boolean;
  title: string | null;
}

export function assistantApi(api: ApiClient) {
  return {
    chat: (messages: WireMessage[], mode: ChatMode) => api.request<unknown>('POST', '/api/chat', { messages, mode }),
    briefing: () => api.request<unknown>('GET', '/api/briefing'),
    refreshBriefing: () => api.request<unknown>('POST', '/api/briefing/refresh'),
    review: (tradeId: string) => api.request<unknown>('GET', `/api/review/${id(tradeId)}`),
    requestReview: (tradeId: string) => api.request<unknown>('POST', `/api/review/${id(tradeId)}/report`),
    artifacts: () => api.request<unknown>('GET', '/api/artifacts'),
    artifact: (artifactId: string) => api.request<unknown>('GET', `/api/artifacts/${id(artifactId)}`),
    deleteArtifact: (artifactId: string) => api.request<unknown>('DELETE', `/api/artifacts/${id(artifactId)}`),
    generateArtifact: (body: ArtifactGenerate) => api.request<unknown>('POST', '/api/artifacts/generate', body),
  };
}
export type AssistantApi = ReturnType<typeof assistantApi>;
