import { ENDPOINT_RULE, endpointProblem, settingsProblems } from './settings';

describe('endpointProblem follows the backend endpoint rule', () => {
  it.each([
    'https://zemtra.example.com:443',
    'https://zemtra.example.com',
    'HTTPS://zemtra.example.com',
    'https://10.0.0.5:8443',
    'https://user@zemtra.example.com:443/',
    'http://127.0.0.1:7443',
    'http://127.8.9.10',
    'http://[::1]:7443',
    'http://[0:0:0:0:0:0:0:1]:7443',
  ])('accepts %s', (endpoint) => {
    expect(endpointProblem(endpoint)).toBeUndefined();
  });

  it.each([
    ['http://localhost:7443', ENDPOINT_RULE],
    ['http://10.0.0.5:7443', ENDPOINT_RULE],
    ['http://128.0.0.1', ENDPOINT_RULE],
    ['http://127.1', ENDPOINT_RULE],
    ['http://127.0.0.256', ENDPOINT_RULE],
    ['http://[::2]', ENDPOINT_RULE],
    ['http://[::ffff:127.0.0.1]', ENDPOINT_RULE],
    ['grpc://zemtra.example.com:443', ENDPOINT_RULE],
    ['zemtra.example.com:443', ENDPOINT_RULE],
    ['https://', 'Endpoint needs a host, for example https://zemtra.example.com:443'],
    ['', 'Endpoint is required'],
    ['   ', 'Endpoint is required'],
    [' https://zemtra.example.com', 'Endpoint must not contain spaces'],
  ])('refuses %j', (endpoint, problem) => {
    expect(endpointProblem(endpoint)).toContain(problem);
  });
});

describe('settingsProblems', () => {
  const complete = {
    jsonData: { endpoint: 'https://z.example.com', tenant: 't1' },
    secureJsonFields: { clientId: true, clientSecret: true },
  };

  it('accepts saved secrets and an absent bucket (the backend uses "metrics")', () => {
    expect(settingsProblems(complete)).toEqual({});
  });

  it('names every empty required field', () => {
    expect(Object.keys(settingsProblems({ jsonData: { bucket: '' } })).sort()).toEqual([
      'bucket',
      'clientId',
      'clientSecret',
      'endpoint',
      'tenant',
    ]);
  });

  it('treats a secret that was reset and left empty as missing', () => {
    const reset = { ...complete, secureJsonFields: { clientId: true, clientSecret: false }, secureJsonData: { clientSecret: '' } };
    expect(settingsProblems(reset)).toEqual({ clientSecret: 'Client secret is required' });
  });

  it('accepts a secret typed now but not yet saved', () => {
    const typed = { ...complete, secureJsonFields: {}, secureJsonData: { clientId: 'id', clientSecret: 's' } };
    expect(settingsProblems(typed)).toEqual({});
  });
});
