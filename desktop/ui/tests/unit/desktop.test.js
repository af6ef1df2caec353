import { afterEach, describe, expect, it, vi } from 'vitest'
import { forgetDesktopInvoke, invokeDesktop, isDesktopAvailable, loadDesktopInvoke } from '../../src/shared/desktop.js'

// A stand-in for the program's bridge: answers `open_main_window` with
// null, `stop_agent` with an error text.
function installFakeBridge() {
  const bridge = {
    invoke: vi.fn((command) =>
      command === 'stop_agent'
        ? Promise.reject('Agent did not stop within timeout')
        : Promise.resolve(null),
    ),
    listen: vi.fn(),
  }
  window.__ZENTROVA_DESKTOP__ = bridge
  return bridge
}

afterEach(() => {
  vi.useRealTimers()
  delete window.__ZENTROVA_DESKTOP__
  delete window.qt
  forgetDesktopInvoke()
})

describe('desktop command bridge', () => {
  it('is not available in a plain browser', async () => {
    await expect(loadDesktopInvoke()).rejects.toThrow('desktop interface is not available')
    expect(await isDesktopAvailable()).toBe(false)
  })

  it('shares one lookup and reuses the found function', async () => {
    const bridge = installFakeBridge()
    const [a, b] = await Promise.all([loadDesktopInvoke(), loadDesktopInvoke()])
    expect(a).toBe(b)
    expect(await loadDesktopInvoke()).toBe(a)
    expect(await isDesktopAvailable()).toBe(true)
    await expect(a('open_main_window')).resolves.toBeNull()
    await expect(a('stop_agent')).rejects.toBe('Agent did not stop within timeout')
    expect(bridge.invoke).toHaveBeenCalledWith('open_main_window', {})
  })

  it('waits for a bridge the program installs while the page starts', async () => {
    vi.useFakeTimers()
    window.qt = { webChannelTransport: {} }
    const lookup = loadDesktopInvoke()
    await vi.advanceTimersByTimeAsync(50)
    installFakeBridge()
    await vi.advanceTimersByTimeAsync(50)
    const invoke = await lookup
    await expect(invoke('open_main_window')).resolves.toBeNull()
  })

  it('tries again after a failed lookup', async () => {
    await expect(loadDesktopInvoke()).rejects.toThrow()
    installFakeBridge()
    expect(typeof (await loadDesktopInvoke())).toBe('function')
  })

  it('runs one command through invokeDesktop, which fails like the lookup outside the program', async () => {
    await expect(invokeDesktop('open_main_window')).rejects.toThrow('desktop interface is not available')
    const bridge = installFakeBridge()
    await expect(invokeDesktop('opener:open-url', { url: 'http://a.test' })).resolves.toBeNull()
    await expect(invokeDesktop('stop_agent')).rejects.toBe('Agent did not stop within timeout')
    expect(bridge.invoke.mock.calls).toEqual([['opener:open-url', { url: 'http://a.test' }], ['stop_agent', {}]])
  })
})
