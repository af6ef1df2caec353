import { inject } from 'vue'
import { API_KEY } from '../api/client.js'

// The page's agent client (`$api`), as installApi() provided it.
export function useApi() {
  const api = inject(API_KEY, null)
  if (!api) throw new Error('no agent client: installApi() was not called')
  return api
}
