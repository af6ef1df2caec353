// The agent's fixed API address; the pages never read `apiPort`.
export const AGENT_BASE_URL = 'http://127.0.0.1:39055'
