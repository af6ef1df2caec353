import { enginePortRoute, engineRoutes } from '../api/routes.js'

// The cache servers (Redis or Memcached): everything the window's shared
// parts say and call for this kind (see index.js, and web.js for each
// key).
export default {
  kind: 'cacheServer',
  statusKey: 'cacheServers',
  // Its page: components/services/CacheServersPage.vue.
  tab: { page: 'cache-servers', text: 'Redis / Cache Servers', short: 'Cache', pageFile: 'CacheServersPage.vue' },
  cards: { icon: 'server', empty: 'No cache servers yet', first: 'Start your first cache server', add: 'Add another cache server' },
  menuNotes: { logs: 'Per instance log file', config: 'redis.conf' },
  counter: { words: ['cache', 'caches'], icon: 'server' },
  routes: engineRoutes('cacheengine', 'cacheId'),
  // Only a Redis server's port moves (its card says so); the dialog says Redis.
  port: { service: 'redis', label: 'Redis', idKey: 'cacheId', current: (cache) => cache.port, route: enginePortRoute('cacheengine') },
  add: {
    title: 'Start New Cache Server',
    nothing: 'No Redis/Memcached binary installed yet. Install one at "Manage Binaries".',
    lists: [{ key: 'cacheServers', runtimeKinds: ['cacheserver'], heading: 'Installed Redis / Memcached Versions', field: 'selectedCacheServer' }],
  },
  removeLink: 'Remove Cache Server',
  removal: {
    title: 'Remove Cache Server',
    question: 'Are you sure you want to remove this cache server?',
    consequences: ['All cached data will be lost (in-memory only, nothing persisted).', 'Runtime and binaries will remain installed.'],
    button: 'Remove cache server',
  },
  dialogs: {
    'cache-env-info': () => import('../components/instances/CacheEnvInfoModal.vue'),
  },
}

