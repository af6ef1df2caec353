import { engineRoutes } from '../api/routes.js'

// The mail inboxes (a mail catcher each): everything the window's shared
// parts say and call for this kind (see index.js, and web.js for each
// key). An inbox's ports are not changed from its card: no `port`.
export default {
  kind: 'mailServer',
  statusKey: 'mailServers',
  // Its page: components/services/MailServersPage.vue.
  tab: { page: 'mail-servers', text: 'Mail Inboxes', short: 'Mail', pageFile: 'MailServersPage.vue' },
  cards: { icon: 'mail', empty: 'No mail inboxes yet', first: 'Start your first inbox', add: 'Add another inbox' },
  menuNotes: { logs: 'Per inbox log file' },
  counter: { words: ['inbox', 'inboxes'], icon: 'mail' },
  routes: engineRoutes('mailengine', 'mailId'),
  port: null,
  add: {
    title: 'Start New Mail Inbox',
    nothing: 'No mail catcher installed yet. Install one at "Manage Binaries".',
    lists: [{ key: 'mailServers', runtimeKinds: ['mailserver'], heading: 'Installed Mail Catchers', field: 'selectedMailServer' }],
  },
  removeLink: 'Remove Mail Inbox',
  removal: {
    title: 'Remove Mail Inbox',
    question: 'Are you sure you want to remove this mail inbox?',
    consequences: [
      'Any web servers connected to it for mail() will be disconnected.',
      'All captured mail in this inbox will be deleted.',
      'Runtime and binaries will remain installed.',
    ],
    button: 'Remove inbox',
  },
  dialogs: {
    'manage-mail-webservers': () => import('../components/instances/ManageMailWebServersModal.vue'),
    'mail-env-info': () => import('../components/instances/MailEnvInfoModal.vue'),
  },
}
