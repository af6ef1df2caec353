// The mail catcher's process, started by the launcher "mailpit": maildev
// with its web page behind a front that serves the caught mail to the
// account running the catcher (or root) alone.
//
//   node front.js --smtp <host>:<port> --listen <host>:<port> --mail-dir <dir> --access-dir <dir>
//
// maildev takes mail on the SMTP address and keeps it in the mail folder; its
// web page listens on the Unix socket "web.sock" in the access folder (0700,
// the catcher's account's), which no other account reaches. The front
// listens on the web address and, for every request:
//   - refuses (403) a connection whose client socket belongs to another
//     account than this process's and root (the connection tables
//     /proc/net/tcp and tcp6 name the owner of each local socket), or is not
//     on this machine;
//   - refuses (403) a Host that is not 127.0.0.1, localhost or [::1] with the
//     web port, and an Origin that is not one of those (a page of another
//     site);
//   - serves only a browser with a session: an opening's one-time key (the
//     query or a posted form's "zentrova_open") is taken when the agent issued
//     it and it has not expired: its file access/open-<SHA-256 of the key>,
//     holding its expiry (seconds since 1970), is renamed away, so that one
//     request alone wins it. The session's secret is then set as an HttpOnly,
//     SameSite=Strict cookie, and lives as long as this process;
//   - forwards the request (the socket.io upgrade included) to maildev and
//     drops every Access-Control-* header of its answer;
//   - keeps what a mail carries from running with the inbox's origin (any
//     local account may send mail to the SMTP port): a mail's HTML view runs
//     no script (its Content-Security-Policy), its attachments and its .eml
//     are downloads, its source is plain text, and the inbox's own pages
//     load script only from the inbox's own script folders.
// A request without a session gets a short page (200 for "/", so that a
// health probe sees the catcher up; 403 for anything else); one whose
// request line is not an address of this server gets 400.
//
// No client ends the process: an SMTP client that goes away mid-exchange,
// a malformed request or a failing handler is logged, and the catcher keeps
// its ports (any account could take a port it let go). Only a port it cannot
// listen on ends it, with the reason on standard error.
'use strict'

const crypto = require('crypto')
const fs = require('fs')
const http = require('http')
const net = require('net')
const path = require('path')

const KEY_PARAM = 'zentrova_open'
const SOCKET = 'web.sock'

function fail (text) {
  process.stderr.write(`mailpit: ${text}\n`)
  process.exit(2)
}

function parseArgs (argv) {
  const out = {}
  for (let i = 0; i < argv.length; i += 2) {
    const name = argv[i]
    if (!['--smtp', '--listen', '--mail-dir', '--access-dir'].includes(name) || i + 1 >= argv.length) {
      fail(`front: bad argument ${name}`)
    }
    out[name.slice(2)] = argv[i + 1]
  }
  for (const name of ['smtp', 'listen', 'mail-dir', 'access-dir']) {
    if (!out[name]) fail(`front: --${name} is required`)
  }
  return out
}

function splitAddress (text) {
  const at = text.lastIndexOf(':')
  const port = Number(text.slice(at + 1))
  if (at < 0 || !Number.isInteger(port) || port < 1 || port > 65535) fail(`no port in ${text}`)
  return { host: text.slice(0, at).replace(/^\[|\]$/g, ''), port }
}

// --- who the client is ---

// An address as /proc/net/tcp (IPv4: the four bytes reversed) or tcp6
// (four 32-bit words, each reversed) print it, with the port.
function tableV4 (ip, port) {
  const b = ip.split('.').map(Number)
  const hex = (n) => n.toString(16).padStart(2, '0')
  return `${hex(b[3])}${hex(b[2])}${hex(b[1])}${hex(b[0])}:${port.toString(16).padStart(4, '0')}`.toUpperCase()
}
function tableV6Mapped (ip, port) {
  // ::ffff:a.b.c.d
  return `0000000000000000FFFF0000${tableV4(ip, port).slice(0, 8)}:${port.toString(16).padStart(4, '0').toUpperCase()}`
}

// The uid owning the socket at the other end of `socket`: the row whose own
// address is the client's and whose peer is ours. A row without an inode is
// a socket no process holds any more (its uid reads 0): no owner.
function clientAccount (socket) {
  let remote = socket.remoteAddress || ''
  let local = socket.localAddress || ''
  remote = remote.replace(/^::ffff:/, '')
  local = local.replace(/^::ffff:/, '')
  if (!net.isIPv4(remote) || !net.isIPv4(local)) return null
  const wanted = [
    ['/proc/net/tcp', tableV4(remote, socket.remotePort), tableV4(local, socket.localPort)],
    ['/proc/net/tcp6', tableV6Mapped(remote, socket.remotePort), tableV6Mapped(local, socket.localPort)]
  ]
  for (const [file, own, peer] of wanted) {
    let text = ''
    try {
      text = fs.readFileSync(file, 'latin1')
    } catch {
      continue
    }
    for (const line of text.split('\n').slice(1)) {
      const f = line.trim().split(/\s+/)
      if (f.length < 10 || f[1] !== own || f[2] !== peer) continue
      if (f[9] === '0') return null
      return Number(f[7])
    }
  }
  return null
}

// --- the requests ---

function page (res, status, text) {
  res.writeHead(status, {
    'Content-Type': 'text/html; charset=utf-8',
    'Cache-Control': 'no-store',
    'Referrer-Policy': 'no-referrer',
    'X-Frame-Options': 'DENY'
  })
  res.end(`<!DOCTYPE html><html lang="en"><head><meta charset="utf-8"><title>Mail inbox</title></head><body><p>${text}</p>` +
    '<p>Open the inbox from Zentrova: under Mail Inboxes, choose Open Inbox.</p></body></html>\n')
}

function refuse (res, text) {
  res.writeHead(403, { 'Content-Type': 'text/plain; charset=utf-8', 'Cache-Control': 'no-store' })
  res.end(`Forbidden: ${text}\n`)
}

// What a response of the inbox is, by its address as maildev routes it
// (express: any case, a trailing slash, percent-escapes): a mail's own
// content under /email/<id>/<what>, or the inbox's page and data.
function contentOf (pathname) {
  let decoded = pathname
  try {
    decoded = decodeURIComponent(pathname)
  } catch {}
  const parts = decoded.toLowerCase().split('/').filter((p) => p !== '')
  if (parts[0] !== 'email' || parts.length < 3) return 'inbox'
  if (parts[2] === 'html') return 'mail-html'
  if (parts[2] === 'source') return 'mail-source'
  return 'mail-file' // attachment, download and whatever else maildev adds
}

// The inbox's page: its scripts and nothing else run (the scripts folders of
// maildev's app, never a mail's attachment, whatever its type; no eval), its
// frames are its own views, and no other site frames it.
function inboxPolicy (origin) {
  // A policy names no IPv6 address: at [::1] the page's own origin.
  const scripts = origin.includes('[') ? "'self'" : `${origin}/components/ ${origin}/scripts/`
  return [
    "default-src 'self'",
    `script-src ${scripts}`,
    "style-src 'self' 'unsafe-inline'",
    "img-src 'self' data:",
    "font-src 'self' data:",
    "connect-src 'self'",
    "frame-src 'self'",
    "object-src 'none'",
    "base-uri 'self'",
    "form-action 'self'",
    "frame-ancestors 'none'"
  ].join('; ')
}

// A mail's HTML, shown in the inbox's frame: pictures and styles load as
// the mail asks, but no script runs, no form is sent and no plugin starts.
const MAIL_HTML_POLICY = [
  "default-src 'none'",
  "script-src 'none'",
  'img-src * data: blob:',
  "style-src * 'unsafe-inline'",
  'font-src * data:',
  'media-src * data: blob:',
  "form-action 'none'",
  "base-uri 'none'",
  "frame-ancestors 'self'"
].join('; ')

// Whatever else of a mail: never a document of the inbox's origin.
const MAIL_FILE_POLICY = "sandbox; default-src 'none'; frame-ancestors 'self'"

// The headers of maildev's answer as the browser gets them.
function answerHeaders (answer, pathname, origin) {
  const out = {}
  for (const [name, value] of Object.entries(answer.headers)) {
    if (name.startsWith('access-control-')) continue
    if (name === 'content-security-policy' || name === 'x-frame-options') continue
    out[name] = value
  }
  out['x-content-type-options'] = 'nosniff'
  out['referrer-policy'] = 'no-referrer'
  switch (contentOf(pathname)) {
    case 'inbox':
      out['content-security-policy'] = inboxPolicy(origin)
      out['x-frame-options'] = 'DENY'
      break
    case 'mail-html':
      out['content-security-policy'] = MAIL_HTML_POLICY
      out['x-frame-options'] = 'SAMEORIGIN'
      break
    case 'mail-source':
      // maildev sends the raw message without a type: the browser would
      // guess, and a message can look like a page.
      out['content-type'] = 'text/plain; charset=utf-8'
      out['content-security-policy'] = MAIL_FILE_POLICY
      out['x-frame-options'] = 'SAMEORIGIN'
      delete out['content-disposition']
      break
    default: {
      // A download under the name maildev gives (the .eml), else the
      // attachment's own.
      if (!/^attachment(;|$)/i.test(String(out['content-disposition'] || ''))) {
        let name = path.posix.basename(pathname)
        try {
          name = decodeURIComponent(name)
        } catch {}
        out['content-disposition'] = `attachment; filename*=UTF-8''${encodeURIComponent(name)}`
      }
      out['content-security-policy'] = MAIL_FILE_POLICY
      out['x-frame-options'] = 'DENY'
      out['cross-origin-resource-policy'] = 'same-origin'
    }
  }
  return out
}

// Whether maildev's answer is the inbox's page itself (its index.html, as
// "/" or by name), uncompressed.
function isInboxDocument (answer, pathname) {
  if (answer.statusCode !== 200 || answer.headers['content-encoding']) return false
  if (!/^text\/html/i.test(String(answer.headers['content-type'] || ''))) return false
  return contentOf(pathname) === 'inbox' && /^\/(index\.html)?$/i.test(pathname)
}

// The request's address as a path of this server, or null when it names
// none: an origin-form target ("/..."), or an absolute-form one
// ("http://<this server's Host>/..."), which is then passed on as the path
// it names. Anything else ("*", "//x", "http://[") is no address of ours.
function targetOf (req) {
  const target = String(req.url || '')
  let url
  try {
    if (target.startsWith('/') && !target.startsWith('//')) {
      url = new URL(target, 'http://127.0.0.1')
    } else if (/^http:\/\//i.test(target)) {
      url = new URL(target)
      if (url.host !== String(req.headers.host || '').toLowerCase() || url.username || url.password) {
        return null
      }
      req.url = url.pathname + url.search
    } else {
      return null
    }
  } catch {
    return null
  }
  return url
}

function badRequest (res) {
  res.writeHead(400, { 'Content-Type': 'text/plain; charset=utf-8', 'Cache-Control': 'no-store', Connection: 'close' })
  res.end('Bad Request\n')
}

function log (text) {
  process.stderr.write(`mailpit: ${text}\n`)
}

function main () {
  const args = parseArgs(process.argv.slice(2))
  const smtp = splitAddress(args.smtp)
  const web = splitAddress(args.listen)
  const accessDir = path.resolve(args['access-dir'])
  const ownAccount = process.getuid()
  const hosts = new Set([`127.0.0.1:${web.port}`, `localhost:${web.port}`, `[::1]:${web.port}`])
  const origins = new Set([...hosts].map((h) => `http://${h}`))
  const cookieName = `zentrova_mail_${web.port}`
  const sessions = new Set()

  // The socket's path is short whatever the folder's: relative to it.
  process.chdir(accessDir)
  try {
    fs.unlinkSync(SOCKET)
  } catch {}

  const MailDev = require('maildev')
  const maildev = new MailDev({
    smtp: smtp.port,
    ip: smtp.host,
    web: SOCKET,
    mailDirectory: path.resolve(args['mail-dir']),
    silent: false
  })
  // maildev's own handler throws every SMTP error but one: a client that
  // closes while a reply is on its way (EPIPE) would end the process.
  // A connection's error ends that connection only; a port the SMTP server
  // cannot listen on ends the catcher.
  maildev.smtp.removeAllListeners('error')
  maildev.smtp.on('error', (err) => {
    if (err && err.syscall === 'listen') fail(`smtp ${args.smtp}: ${err.message}`)
    log(`smtp: ${err && err.message}`)
  })
  maildev.listen().catch((err) => fail(`smtp ${args.smtp}: ${err.message}`))

  const hash = (text) => crypto.createHash('sha256').update(text).digest('hex')
  const isSecret = (text) => typeof text === 'string' && /^[0-9a-f]{64}$/.test(text)

  function sessionOf (req) {
    for (const part of String(req.headers.cookie || '').split(';')) {
      const at = part.indexOf('=')
      if (at < 0 || part.slice(0, at).trim() !== cookieName) continue
      const secret = part.slice(at + 1).trim()
      if (isSecret(secret) && sessions.has(hash(secret))) return true
    }
    return false
  }

  // Takes the key's file by a rename; true when it was there and unexpired.
  function takeKey (key) {
    if (!isSecret(key)) return false
    const claim = `claimed-${crypto.randomBytes(16).toString('hex')}`
    try {
      fs.renameSync(`open-${hash(key)}`, claim)
    } catch {
      return false
    }
    let expiry = 0
    try {
      expiry = Number(fs.readFileSync(claim, 'latin1').trim()) || 0
    } catch {}
    try {
      fs.unlinkSync(claim)
    } catch {}
    return expiry >= Math.floor(Date.now() / 1000)
  }

  // What every request and upgrade must pass: the client's account, Host and
  // Origin. The reason it is refused, or ''.
  function refusal (req, allowNullOrigin) {
    const account = req.socket.zentrovaAccount
    if (account === null || (account !== 0 && account !== ownAccount)) {
      return 'the mail inbox is open only to the account that runs Zentrova.'
    }
    if (!hosts.has(String(req.headers.host || '').toLowerCase())) {
      return `the mail inbox answers only at 127.0.0.1, localhost or [::1] with port ${web.port}.`
    }
    const origin = req.headers.origin
    if (origin !== undefined && !origins.has(String(origin).toLowerCase()) && !(allowNullOrigin && origin === 'null')) {
      return 'the mail inbox does not answer other sites.'
    }
    return ''
  }

  function forward (req, res, target) {
    const headers = { ...req.headers }
    delete headers.origin
    const origin = `http://${String(req.headers.host).toLowerCase()}`
    const upstream = http.request({ socketPath: SOCKET, method: req.method, path: req.url, headers }, (answer) => {
      const out = answerHeaders(answer, target.pathname, origin)
      answer.on('error', () => res.destroy())
      if (req.method !== 'GET' || !isInboxDocument(answer, target.pathname)) {
        res.writeHead(answer.statusCode, out)
        return answer.pipe(res)
      }
      // The inbox's page, told to run its scripts without eval (AngularJS's
      // ng-csp): its policy allows no script built from strings.
      const chunks = []
      let size = 0
      answer.on('data', (chunk) => {
        size += chunk.length
        if (size > 1024 * 1024) {
          res.destroy()
          return answer.destroy()
        }
        chunks.push(chunk)
      })
      answer.on('end', () => {
        const body = Buffer.from(Buffer.concat(chunks).toString('utf8').replace(/<html(\s)/i, '<html ng-csp$1'))
        delete out['transfer-encoding']
        out['content-length'] = String(body.length)
        res.writeHead(answer.statusCode, out)
        res.end(body)
      })
    })
    upstream.on('error', () => {
      if (!res.headersSent) page(res, 502, 'The mail catcher did not answer.')
      else res.destroy()
    })
    req.pipe(upstream)
  }

  // The key of an opening, from the query or a form posted to "/" (read
  // whole, up to 4 KiB); calls back with the key or null, the address
  // without it, and whether it was posted.
  function keyOf (req, url, done) {
    const rest = () => {
      url.searchParams.delete(KEY_PARAM)
      return url.pathname + (url.search || '')
    }
    if (url.searchParams.has(KEY_PARAM)) return done(url.searchParams.get(KEY_PARAM), rest(), false)
    const form = String(req.headers['content-type'] || '').startsWith('application/x-www-form-urlencoded')
    // Only the opening page's form, which posts to "/": any other body is
    // the inbox's own and goes on untouched.
    if (req.method !== 'POST' || !form || url.pathname !== '/') return done(null, rest(), false)
    let body = ''
    req.setEncoding('latin1')
    req.on('data', (chunk) => {
      body += chunk
      if (body.length > 4096) req.destroy()
    })
    req.on('end', () => done(new URLSearchParams(body).get(KEY_PARAM), rest(), true))
    req.on('error', () => req.destroy())
  }

  function serve (req, res) {
    const why = refusal(req, true)
    if (why) return refuse(res, why)
    const target = targetOf(req)
    if (target === null) return badRequest(res)
    keyOf(req, target, (key, rest, posted) => {
      if (key === null) {
        const origin = req.headers.origin
        if (origin === 'null') return refuse(res, 'the mail inbox does not answer other sites.')
        if (sessionOf(req)) return forward(req, res, target)
        const root = rest === '/' && (req.method === 'GET' || req.method === 'HEAD')
        return page(res, root ? 200 : 403, 'The mail inbox is open only to the browser Zentrova opened it in.')
      }
      let session = sessionOf(req)
      const cookie = []
      if (takeKey(key)) {
        const secret = crypto.randomBytes(32).toString('hex')
        sessions.add(hash(secret))
        cookie.push(`${cookieName}=${secret}; Path=/; HttpOnly; SameSite=Strict`)
        session = true
      }
      if (!session) return page(res, 403, 'This inbox address has expired or was already used.')
      // Only a path of this server: never one a browser reads as another host.
      const to = /^\/(?![/\\])/.test(rest) ? rest : '/'
      const head = { 'Cache-Control': 'no-store', 'Referrer-Policy': 'no-referrer' }
      if (cookie.length) head['Set-Cookie'] = cookie
      if (posted) {
        // The form came from a local page: a redirect would go on with that
        // page's navigation, which gets no SameSite=Strict cookie; one this
        // page starts is the inbox's own, and does.
        const safe = to.replace(/&/g, '&amp;').replace(/"/g, '&quot;').replace(/</g, '&lt;')
        res.writeHead(200, { ...head, 'Content-Type': 'text/html; charset=utf-8' })
        return res.end(`<!DOCTYPE html><html lang="en"><head><meta charset="utf-8"><meta http-equiv="refresh" content="0;url=${safe}"><title>Mail inbox</title></head><body></body></html>\n`)
      }
      res.writeHead(303, { ...head, Location: to })
      res.end()
    })
  }

  const server = http.createServer((req, res) => {
    req.on('error', () => res.destroy())
    res.on('error', () => res.destroy())
    try {
      serve(req, res)
    } catch (err) {
      log(`web: ${req.method} request failed: ${err && err.message}`)
      if (!res.headersSent) badRequest(res)
      else res.destroy()
    }
  })
  // A request Node cannot read (a broken request line or header): 400, and
  // the connection ends.
  server.on('clientError', (err, socket) => {
    if (socket.writable && !socket.destroyed && err.code !== 'ECONNRESET') {
      socket.end('HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n')
    }
    socket.destroy()
  })

  server.on('connection', (socket) => {
    socket.zentrovaAccount = clientAccount(socket)
  })

  // socket.io's WebSocket: the same checks, a session, then the bytes both ways.
  server.on('upgrade', (req, socket, head) => {
    socket.on('error', () => socket.destroy())
    if (targetOf(req) === null) {
      socket.end('HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n')
      return
    }
    const why = refusal(req, false) || (sessionOf(req) ? '' : 'no session')
    if (why) {
      socket.end('HTTP/1.1 403 Forbidden\r\nConnection: close\r\nContent-Length: 0\r\n\r\n')
      return
    }
    const upstream = net.connect(SOCKET, () => {
      let text = `${req.method} ${req.url} HTTP/${req.httpVersion}\r\n`
      for (let i = 0; i < req.rawHeaders.length; i += 2) {
        if (req.rawHeaders[i].toLowerCase() === 'origin') continue
        text += `${req.rawHeaders[i]}: ${req.rawHeaders[i + 1]}\r\n`
      }
      upstream.write(text + '\r\n')
      if (head && head.length) upstream.write(head)
      upstream.pipe(socket)
      socket.pipe(upstream)
    })
    upstream.on('error', () => socket.destroy())
    socket.on('error', () => upstream.destroy())
  })

  server.on('error', (err) => fail(`web ${args.listen}: ${err.message}`))
  server.listen(web.port, web.host)

  const end = () => {
    server.close()
    try {
      fs.unlinkSync(SOCKET)
    } catch {}
  }
  process.on('SIGTERM', end)
  process.on('SIGINT', end)

  // The last resort: whatever a client made a handler throw is logged, and
  // the catcher keeps its ports.
  process.on('uncaughtException', (err) => log(`uncaught: ${err && err.stack}`))
}

main()
