import { enginePortRoute, engineRoutes } from '../api/routes.js'

// The database servers (MariaDB or MySQL): everything the window's shared
// parts say and call for this kind (see index.js, and web.js for each
// key).
export default {
  kind: 'database',
  statusKey: 'databases',
  // Its page: components/services/DatabasesPage.vue.
  tab: { page: 'databases', text: 'Database Servers', short: 'Databases', pageFile: 'DatabasesPage.vue' },
  cards: { icon: 'database', empty: 'No database servers yet', first: 'Add your first database server', add: 'add database server' },
  menuNotes: { config: 'Per database server config files', logs: 'Per database server log files' },
  counter: { words: ['database server', 'database servers'], icon: 'database' },
  routes: engineRoutes('dbengine', 'dbId'),
  // Every database server is "mysql" to the port dialog, whatever its engine.
  port: { service: 'mysql', label: 'MySQL', idKey: 'dbId', current: (db) => db.port, route: enginePortRoute('dbengine') },
  add: {
    title: 'Add New Database Server',
    nothing: 'No database engine installed yet. Install one at "Manage Binaries".',
    lists: [{ key: 'databases', runtimeKinds: ['database'], heading: 'Installed Database Engines', field: 'selectedDatabase' }],
  },
  removeLink: 'Remove Database Server',
  removal: {
    title: 'Remove Database Server',
    question: 'Are you sure you want to remove this database server?',
    consequences: ['All specific configuration will be deleted.', 'All data contained within will be deleted.', 'Runtime and binaries will remain installed.'],
    button: 'Remove database server',
  },
  dialogs: {
    'db-env-info': () => import('../components/instances/DbEnvInfoModal.vue'),
    phpmyadmin: () => import('../components/services/phpmyadmin/PhpMyAdminModal.vue'),
  },
}
