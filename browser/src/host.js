// The one connection to `ks browser-host`. The host answers requests one by
// one and in order, so each reply settles the oldest request still waiting.
const HOST_NAME = 'dev.kestrava.ks';

export class Host {
  constructor(api) {
    this.api = api;
    this.port = null;
    this.waiting = [];
  }

  connect() {
    const port = this.api.runtime.connectNative(HOST_NAME);
    port.onMessage.addListener((reply) => {
      const next = this.waiting.shift();
      if (next) next(reply);
    });
    port.onDisconnect.addListener(() => {
      const why =
        this.api.runtime.lastError?.message ?? port.error?.message ?? 'it ended';
      if (this.port === port) this.port = null;
      for (const settle of this.waiting.splice(0)) {
        settle({
          ok: false,
          error: `ks did not answer: ${why}`,
          hint: 'run ks browser install',
        });
      }
    });
    this.port = port;
  }

  // Resolves with the host's reply, or with an error reply when the host
  // cannot be started or goes away; never rejects.
  ask(request) {
    if (!this.port) this.connect();
    const port = this.port;
    return new Promise((resolve) => {
      this.waiting.push(resolve);
      try {
        port.postMessage(request);
      } catch (e) {
        this.waiting.splice(this.waiting.indexOf(resolve), 1);
        resolve({ ok: false, error: `ks did not answer: ${e.message}` });
      }
    });
  }
}
