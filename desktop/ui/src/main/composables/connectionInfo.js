// The connection-info dialogs' blocks: settings a web project pastes into
// its own configuration to reach an inbox, a cache server or a database
// server on this machine. Each block is { heading, file, text }; the text's
// lines are joined by line feeds, without a final one.
export const HOST = '127.0.0.1'
export const DATABASE_USER = 'zentrova'

export const cacheEngineLabel = (entry) => (String(entry?.engine ?? '') === 'redis' ? 'Redis' : 'Memcached')
export const databaseEngineLabel = (entry) => (String(entry?.type ?? '').toLowerCase() === 'mariadb' ? 'MariaDB' : 'MySQL')

const block = (heading, file, lines) => ({ heading, file, text: lines.join('\n') })

export function mailBlocks(entry) {
  const port = entry?.smtpPort ?? ''
  return [
    block('Laravel', '.env', [
      'MAIL_MAILER=smtp',
      `MAIL_HOST=${HOST}`,
      `MAIL_PORT=${port}`,
      'MAIL_USERNAME=null',
      'MAIL_PASSWORD=null',
      'MAIL_ENCRYPTION=null',
    ]),
    block('Symfony', '.env', [`MAILER_DSN=smtp://${HOST}:${port}`]),
  ]
}

export function cacheBlocks(entry) {
  const port = entry?.port ?? ''
  if (cacheEngineLabel(entry) === 'Redis') {
    return [block('Laravel', '.env', [`REDIS_HOST=${HOST}`, 'REDIS_PASSWORD=null', `REDIS_PORT=${port}`])]
  }
  return [block('Laravel', '.env', [`MEMCACHED_HOST=${HOST}`, `MEMCACHED_PORT=${port}`])]
}

// Inside a PHP string in single quotes only a quote and a backslash need one.
const phpQuoted = (text) => String(text).replace(/[\\']/g, (c) => `\\${c}`)

// `password` is the product's database account password as the agent
// holds it (the same for every database server).
export function databaseBlocks(entry, password) {
  const port = entry?.port ?? ''
  return [
    block('Laravel', '.env', [
      'DB_CONNECTION=mysql',
      `DB_HOST=${HOST}`,
      `DB_PORT=${port}`,
      'DB_DATABASE=your_database',
      `DB_USERNAME=${DATABASE_USER}`,
      `DB_PASSWORD=${password}`,
    ]),
    block('WordPress', 'wp-config.php', [
      "define( 'DB_NAME', 'your_database' );",
      `define( 'DB_USER', '${DATABASE_USER}' );`,
      `define( 'DB_PASSWORD', '${phpQuoted(password)}' );`,
      `define( 'DB_HOST', '${HOST}:${port}' );`,
    ]),
  ]
}

export const COPIED_ENV_TEXT = 'Copied .env block.'
export const COPIED_CONNECTION_TEXT = 'Copied connection block.'
export const COPY_FAILED_TEXT = 'Could not copy to clipboard.'
