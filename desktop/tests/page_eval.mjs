// Runs an expression in a page of the desktop program through the web
// engine's DevTools endpoint (the program started with
// QTWEBENGINE_REMOTE_DEBUGGING=127.0.0.1:<port>), for the end-to-end test:
//
//   node --experimental-websocket page_eval.mjs <port> <url prefix> <expression>
//
// Prints the JSON of the expression's value (a promise is awaited); exits
// with 1 and the reason on standard error when there is no such page or the
// expression throws.

const [port, prefix, expression] = process.argv.slice(2)
const fail = (why) => {
  console.error(why)
  process.exit(1)
}

const targets = await (await fetch(`http://127.0.0.1:${port}/json/list`)).json()
const target = targets.find((t) => String(t.url).startsWith(prefix) && t.webSocketDebuggerUrl)
if (!target) fail(`no page at ${prefix}: ${JSON.stringify(targets.map((t) => t.url))}`)

const socket = new WebSocket(target.webSocketDebuggerUrl)
socket.onerror = () => fail('the DevTools connection failed')
// The page went before it answered (a call that ends the program).
socket.onclose = () => fail('the page closed')
socket.onopen = () => socket.send(JSON.stringify({ id: 1, method: 'Runtime.evaluate', params: { expression, awaitPromise: true, returnByValue: true } }))
socket.onmessage = (event) => {
  const reply = JSON.parse(String(event.data))
  if (reply.id !== 1) return
  const result = reply.result || {}
  if (reply.error || result.exceptionDetails) fail(JSON.stringify(reply.error || result.exceptionDetails))
  console.log(JSON.stringify(result.result?.value ?? null))
  process.exit(0)
}
