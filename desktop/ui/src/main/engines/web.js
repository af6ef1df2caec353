import { enginePortRoute, engineRoutes } from '../api/routes.js'

// The web servers (Apache or nginx with a PHP runtime): everything the
// window's shared parts say and call for this kind (see index.js).
export default {
  kind: 'webServer',
  statusKey: 'webServers',
  // Its page under the tabs: components/services/WebServersPage.vue.
  tab: { page: 'web-servers', text: 'Web Servers', short: 'Web', pageFile: 'WebServersPage.vue' },
  // Its page when it has no instance, and below its list.
  cards: { icon: 'monitor', empty: 'No web servers yet', first: 'Add your first web server', add: 'add web server' },
  // The notes under its cards' file menus.
  menuNotes: {
    config: 'Per web server configuration files',
    logs: 'Per web server log files',
    phpConfig: 'These PHP settings are shared by all web servers using this PHP version',
    phpLogs: 'Per web server php logs',
  },
  counter: { words: ['web server', 'web servers'], icon: 'monitor' },
  routes: engineRoutes('webengine', 'webId'),
  // The port dialog: every web server is "apache" to it, whatever its
  // engine, and an unknown service is a web server's.
  port: { service: 'apache', label: 'Apache', idKey: 'webId', current: (ws) => ws.ports && ws.ports.http, route: enginePortRoute('webengine') },
  // The new-instance dialog: its title, its text when nothing can be
  // offered, and its lists (the offers' key, the runtime kinds they hold,
  // the heading and the body key its choice goes to).
  add: {
    title: 'Add New Web Server',
    nothing: 'No web server engine and/or backend language installed yet. Install at least one of each at "Manage Binaries" to create a web server.',
    lists: [
      { key: 'webServers', runtimeKinds: ['webserver'], heading: 'Installed Web Server Engines', field: 'selectedWebServer' },
      { key: 'languages', runtimeKinds: ['php', 'python'], heading: 'Installed Back End Languages', field: 'selectedBackendLanguage' },
    ],
  },
  // The label dialog's way to removal, and the removal dialog's texts.
  removeLink: 'Remove Web Server',
  removal: {
    title: 'Remove Web Server',
    question: 'Are you sure you want to remove this web server?',
    consequences: ['All sites will be decoupled from it.', 'All specific configuration will be deleted.', 'Runtime and binaries will remain installed.'],
    button: 'Remove web server',
  },
  // Its own dialogs, by overlay type, each loaded when first opened.
  dialogs: {
    'change-php': () => import('../components/instances/SwitchPhpModal.vue'),
  },
}
