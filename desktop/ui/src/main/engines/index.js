import web from './web.js'
import database from './database.js'
import mail from './mail.js'
import cache from './cache.js'

// The engines the window shows, in the order of the tabs, the counters,
// the status box and the runtime offers. Each module is one engine's whole
// description: the word the agent's API names its kind by, the status
// document's key of its list, its tab and page, its cards' texts, its
// counter, its start / stop / port routes, its new-instance and removal
// texts and its own dialogs. The window's shared parts (the tabs, the
// agent widget, the status store, the dialogs table, the instance dialogs,
// the service controls) build their tables from this list and name no kind.
// A new engine: its module here, its page under components/services/.
export const ENGINES = [web, database, mail, cache]

// The engine of an API kind word ("cacheServer"), or null.
export const engineOf = (kind) => ENGINES.find((engine) => engine.kind === kind) || null

// { kind: pick(engine) } over the engines, in their order.
export const byKind = (pick) => Object.fromEntries(ENGINES.map((engine) => [engine.kind, pick(engine)]))
