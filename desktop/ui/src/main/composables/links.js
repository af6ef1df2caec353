// The product web site (the host the update feed uses) and the source
// repository, both build settings (vite.config.js).
/* global __ZENTROVA_SITE_URL__, __ZENTROVA_REPO_URL__ */
export const SITE_URL = typeof __ZENTROVA_SITE_URL__ === 'string' ? __ZENTROVA_SITE_URL__ : 'https://zentrova.dev'
export const REPO_URL = typeof __ZENTROVA_REPO_URL__ === 'string' ? __ZENTROVA_REPO_URL__ : 'https://github.com/zentrova/zentrova'

export function bottomLinks(site = SITE_URL, repo = REPO_URL) {
  const s = site.replace(/\/+$/, '')
  const r = repo.replace(/\/+$/, '')
  return [
    { text: 'Docs', url: `${s}/docs/getting-started/what-is-zentrova` },
    { text: 'Changelog', url: `${s}/docs/other/changelog` },
    { text: 'Report an issue or bug', url: `${r}/issues/new` },
    { text: 'Request New Features', url: `${r}/discussions/new?category=ideas` },
    { text: 'GitHub', url: r },
    { text: 'Contact', url: `${s}/contact` },
    { text: 'Support us', url: `${s}/support-us` },
  ]
}
