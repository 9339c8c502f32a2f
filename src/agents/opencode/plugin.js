// mosswell-daemon's plugin for OpenCode: tells the daemon when a session asks for a permission,
// waits for a person or ends a turn, and passes on a decision made on the phone. It finds the
// daemon through the two files beside its own folder (where the daemon listens, and the secret it
// presents), read at each call; when they are missing or the daemon is down it does nothing, and
// OpenCode asks at the keyboard as always. Plain JavaScript with the runtime's own modules only.
import { readFileSync } from "node:fs"

const AGENTS = new URL("../", import.meta.url)

function channel() {
  try {
    const address = readFileSync(new URL("address", AGENTS), "utf8").trim()
    const secret = readFileSync(new URL("secret", AGENTS), "utf8").trim()
    if (!address || !secret) return null
    return { address: address.replace(/\/+$/, ""), secret }
  } catch {
    return null
  }
}

// The daemon's answer as JSON, or null for none (down, refused, or nothing to say).
async function post(name, body, signal) {
  const c = channel()
  if (!c) return null
  try {
    const res = await fetch(`${c.address}/agent-channel/opencode/${name}`, {
      method: "POST",
      headers: { "content-type": "application/json", "x-mosswell-channel": c.secret },
      body: JSON.stringify(body),
      signal,
      timeout: false, // Bun's own limit would cut a held request short while the phone decides
    })
    const text = await res.text()
    if (!res.ok || !text) return null
    return JSON.parse(text)
  } catch {
    return null
  }
}

export const MosswellDaemon = async ({ client, directory }) => {
  const http = client && client._client
  const waiting = new Map() // permission request id -> the held call's AbortController
  const answered = new Set() // requests this plugin replied to

  async function reply(requestID, answer) {
    if (!http) return
    answered.add(requestID)
    try {
      // A request already answered at the keyboard gives 404: nothing to do then.
      await http.post({ url: "/permission/{requestID}/reply", path: { requestID }, body: answer })
    } catch {}
  }

  async function lastAssistantText(sessionID) {
    if (!http) return ""
    try {
      const res = await http.get({ url: "/session/{sessionID}/message", path: { sessionID } })
      const messages = Array.isArray(res && res.data) ? res.data : []
      for (let i = messages.length - 1; i >= 0; i--) {
        const m = messages[i]
        if (!m || !m.info || m.info.role !== "assistant" || !Array.isArray(m.parts)) continue
        const text = m.parts
          .filter((p) => p && p.type === "text" && !p.synthetic && typeof p.text === "string")
          .map((p) => p.text)
          .join("")
        if (text) return text
      }
    } catch {}
    return ""
  }

  function describe(p) {
  const what = Array.isArray(p.patterns) && p.patterns.length ? `: ${p.patterns.join(", ")}` : ""
  return `Permission to use ${p.permission || "a tool"}${what}`
}

// Held until the phone decides, the keyboard answers, or the daemon gives up.
  async function ask(event) {
    const id = event.properties && event.properties.id
    if (!id) return
    const controller = new AbortController()
    waiting.set(id, controller)
    await post("session.attention", { sessionID: event.properties.sessionID, reason: "permission", message: describe(event.properties) })
    try {
      const answer = await post("permission.asked", { ...event, directory }, controller.signal)
      if (waiting.get(id) !== controller) return
      if (answer && (answer.reply === "once" || answer.reply === "reject")) await reply(id, answer)
    } finally {
      if (waiting.get(id) === controller) waiting.delete(id)
    }
  }

  return {
    // Never awaited on the long call: OpenCode hands the plugin its events one after another,
    // and the keyboard's answer must still reach it while the phone has not decided.
    event: async ({ event }) => {
      if (!event || typeof event.type !== "string") return
      const p = event.properties || {}
      switch (event.type) {
        case "permission.asked":
          ask(event)
          break
        case "permission.replied": {
          const held = waiting.get(p.requestID)
          waiting.delete(p.requestID)
          if (answered.delete(p.requestID)) break
          if (held) held.abort()
          post("permission.replied", { ...event, directory })
          break
        }
        case "question.asked":
          post("question.asked", { ...event, directory })
          break
        case "session.idle":
          post("session.idle", { ...event, directory, lastMessage: await lastAssistantText(p.sessionID) })
          break
        default:
          break
      }
    },
  }
}
