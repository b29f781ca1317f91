import { DEFAULT_BUCKET, type LumoOptions, type LumoSecureOptions } from './types';

/** The backend's own wording of its endpoint rule, so the hint and the failure read the same. */
export const ENDPOINT_RULE =
  'Zemtra credentials and bearer tokens require HTTPS; plaintext HTTP is allowed only for a numeric loopback address';

export type SettingsField =
  | 'endpoint'
  | 'tenant'
  | 'bucket'
  | 'clientId'
  | 'clientSecret'
  | 'tlsCACert'
  | 'tlsClientCert'
  | 'tlsClientKey'
  | 'serverName';

export const FIELD_LABELS: Record<SettingsField, string> = {
  endpoint: 'Endpoint',
  tenant: 'Tenant',
  bucket: 'Bucket',
  clientId: 'Client ID',
  clientSecret: 'Client secret',
  tlsCACert: 'CA certificate',
  tlsClientCert: 'Client certificate',
  tlsClientKey: 'Client key',
  serverName: 'Server name',
};

const CERTIFICATE_BLOCK = /-----BEGIN CERTIFICATE-----[\s\S]+?-----END CERTIFICATE-----/;
const KEY_BLOCK = /-----BEGIN ((?:RSA |EC )?)PRIVATE KEY-----[\s\S]+?-----END \1PRIVATE KEY-----/;

/**
 * Checks that pasted text holds a PEM certificate: a value that is not one would only fail
 * later, at the first connection, with a message far from this page.
 */
export function certificateProblem(label: string, text: string): string | undefined {
  return CERTIFICATE_BLOCK.test(text)
    ? undefined
    : `${label} must be PEM text: a block from -----BEGIN CERTIFICATE----- to -----END CERTIFICATE-----`;
}

/** Checks that pasted text holds an unencrypted PEM private key (PKCS #8, RSA or EC). */
export function privateKeyProblem(text: string): string | undefined {
  if (KEY_BLOCK.test(text)) {
    return undefined;
  }
  if (text.includes('-----BEGIN ENCRYPTED PRIVATE KEY-----')) {
    return 'Client key is encrypted: no passphrase can be given here, so paste the key without one';
  }
  return 'Client key must be PEM text: a block from -----BEGIN PRIVATE KEY----- to -----END PRIVATE KEY----- (or RSA PRIVATE KEY, EC PRIVATE KEY)';
}

function parseIpv4(text: string): number[] | undefined {
  const parts = text.split('.');
  if (parts.length !== 4 || !parts.every((p) => /^[0-9]{1,3}$/.test(p))) {
    return undefined;
  }
  const octets = parts.map(Number);
  return octets.every((o) => o <= 255) ? octets : undefined;
}

/** Expands an IPv6 literal into its eight 16-bit groups, or undefined when it is not one. */
function parseIpv6(text: string): number[] | undefined {
  const halves = text.split('::');
  if (halves.length > 2) {
    return undefined;
  }
  const group = (s: string) => (s === '' ? [] : s.split(':'));
  const head = group(halves[0]);
  const tail = halves.length === 2 ? group(halves[1]) : [];
  // An embedded IPv4 tail (::ffff:127.0.0.1) counts as two groups.
  const last = tail.length ? tail : head;
  if (last.length && last[last.length - 1].includes('.')) {
    const v4 = parseIpv4(last.pop() as string);
    if (!v4) {
      return undefined;
    }
    last.push(((v4[0] << 8) | v4[1]).toString(16), ((v4[2] << 8) | v4[3]).toString(16));
  }
  const all = [...head, ...tail];
  if (!all.every((g) => /^[0-9a-fA-F]{1,4}$/.test(g))) {
    return undefined;
  }
  if (halves.length === 1 ? all.length !== 8 : all.length > 7) {
    return undefined;
  }
  const zeros = new Array(8 - all.length).fill('0');
  return [...head, ...zeros, ...tail].map((g) => parseInt(g, 16));
}

function isNumericLoopback(host: string): boolean {
  if (host.startsWith('[') && host.endsWith(']')) {
    const v6 = parseIpv6(host.slice(1, -1));
    return !!v6 && v6.slice(0, 7).every((g) => g === 0) && v6[7] === 1;
  }
  const v4 = parseIpv4(host);
  return !!v4 && v4[0] === 127;
}

/**
 * Checks an endpoint the way the backend will before it sends any credential: https with a host,
 * or http only to a numeric loopback address (127.x.x.x or [::1]). Returns the problem, or
 * undefined when the endpoint is acceptable.
 */
export function endpointProblem(endpoint: string | undefined): string | undefined {
  const text = endpoint ?? '';
  if (text.trim() === '') {
    return 'Endpoint is required';
  }
  if (/\s/.test(text)) {
    return 'Endpoint must not contain spaces';
  }
  const match = /^([A-Za-z][A-Za-z0-9+.-]*):(.*)$/.exec(text);
  if (!match) {
    return `${ENDPOINT_RULE}. Start the endpoint with https://`;
  }
  const scheme = match[1].toLowerCase();
  const authority = /^\/\/([^/?#]*)/.exec(match[2]);
  const hostPort = authority ? authority[1].slice(authority[1].lastIndexOf('@') + 1) : '';
  const host = hostPort.startsWith('[') ? hostPort.slice(0, hostPort.indexOf(']') + 1) : hostPort.split(':')[0];
  if (scheme === 'https') {
    return host === '' ? 'Endpoint needs a host, for example https://zemtra.example.com:443' : undefined;
  }
  if (scheme === 'http' && isNumericLoopback(host)) {
    return undefined;
  }
  return ENDPOINT_RULE;
}

export interface SettingsView {
  jsonData: LumoOptions;
  secureJsonData?: LumoSecureOptions;
  secureJsonFields?: Record<string, boolean>;
}

/** The bucket the backend will use: an absent key means the default, an empty one is an error. */
export function effectiveBucket(jsonData: LumoOptions): string {
  return jsonData.bucket ?? DEFAULT_BUCKET;
}

function secretSet(view: SettingsView, key: keyof LumoSecureOptions): boolean {
  const typed = view.secureJsonData?.[key];
  if (typed !== undefined) {
    return typed !== '';
  }
  return !!view.secureJsonFields?.[key];
}

/** Every problem of the settings as they would be saved now, by field. */
export function settingsProblems(view: SettingsView): Partial<Record<SettingsField, string>> {
  const problems: Partial<Record<SettingsField, string>> = {};
  const endpoint = endpointProblem(view.jsonData.endpoint);
  if (endpoint) {
    problems.endpoint = endpoint;
  }
  if ((view.jsonData.tenant ?? '').trim() === '') {
    problems.tenant = 'Tenant is required';
  }
  if (effectiveBucket(view.jsonData).trim() === '') {
    problems.bucket = 'Bucket is required (leave it at "metrics" unless your store uses another)';
  }
  if (!secretSet(view, 'clientId')) {
    problems.clientId = 'Client ID is required';
  }
  if (!secretSet(view, 'clientSecret')) {
    problems.clientSecret = 'Client secret is required';
  }
  // The TLS material counts only while its switch is on; a saved value cannot be read back,
  // so only a newly typed one is checked.
  const pem = (key: 'tlsCACert' | 'tlsClientCert' | 'tlsClientKey', check: (text: string) => string | undefined) => {
    const typed = view.secureJsonData?.[key];
    if (!secretSet(view, key)) {
      problems[key] = `${FIELD_LABELS[key]} is required while this switch is on`;
    } else if (typed !== undefined && typed !== '') {
      const problem = check(typed);
      if (problem) {
        problems[key] = problem;
      }
    }
  };
  if (view.jsonData.tlsAuthWithCACert) {
    pem('tlsCACert', (text) => certificateProblem(FIELD_LABELS.tlsCACert, text));
  }
  if (view.jsonData.tlsAuth) {
    pem('tlsClientCert', (text) => certificateProblem(FIELD_LABELS.tlsClientCert, text));
    pem('tlsClientKey', privateKeyProblem);
  }
  if (/\s/.test(view.jsonData.serverName ?? '')) {
    problems.serverName = 'Server name is a host name and holds no spaces';
  }
  return problems;
}
