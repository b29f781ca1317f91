import type { DataSourceSettings } from '@grafana/data';
import { act, render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import * as React from 'react';
import { useState } from 'react';

import { ENDPOINT_RULE } from '../settings';
import type { LumoOptions, LumoSecureOptions } from '../types';
import { ConfigEditor } from './ConfigEditor';

type Options = DataSourceSettings<LumoOptions, LumoSecureOptions>;

function settings(patch: Partial<Options> = {}): Options {
  return {
    id: 1,
    uid: 'u',
    orgId: 1,
    name: 'Zemtra',
    type: 'lumo-zemtra-datasource',
    typeName: 'Zemtra',
    typeLogoUrl: '',
    access: 'proxy',
    url: '',
    user: '',
    database: '',
    basicAuth: false,
    basicAuthUser: '',
    isDefault: false,
    withCredentials: false,
    readOnly: false,
    jsonData: {},
    secureJsonFields: {},
    ...patch,
  } as Options;
}

/** Holds the options like Grafana's settings page does and records the latest. */
function renderEditor(initial: Options) {
  const seen: { current: Options } = { current: initial };
  function Page() {
    const [options, setOptions] = useState(initial);
    return (
      <ConfigEditor
        options={options}
        onOptionsChange={(next) => {
          seen.current = next;
          setOptions(next);
        }}
      />
    );
  }
  render(<Page />);
  return seen;
}

describe('ConfigEditor', () => {
  it('shows no error on a new page, and a field\'s error once the field was left', async () => {
    const user = userEvent.setup();
    renderEditor(settings());
    expect(screen.queryByText('Save & test will fail until these settings are fixed')).not.toBeInTheDocument();
    for (const text of ['Endpoint is required', 'Tenant is required', 'Client ID is required', 'Client secret is required']) {
      expect(screen.queryByText(text)).not.toBeInTheDocument();
    }
    expect(screen.getByLabelText(/^Bucket/)).toHaveValue('metrics');

    await user.click(screen.getByLabelText(/^Endpoint/));
    await user.tab();
    expect(screen.getByText('Endpoint is required')).toBeInTheDocument();
    expect(screen.queryByText('Tenant is required')).not.toBeInTheDocument();
  });

  it('shows every problem on Save & test and keeps the save from going ahead', async () => {
    const validators: Array<() => Promise<boolean> | boolean> = [];
    const errors: Record<string, string> = {};
    const validation = {
      registerValidation: (v: () => Promise<boolean> | boolean) => {
        validators.push(v);
        return () => validators.splice(validators.indexOf(v), 1);
      },
      validate: async () => (await Promise.all(validators.map((v) => v()))).every(Boolean),
      isValid: () => Object.keys(errors).length === 0,
      getErrors: () => errors,
      setError: (field: string, message: string) => (errors[field] = message),
      clearError: (field: string) => delete errors[field],
    };
    render(<ConfigEditor options={settings({ jsonData: { tenant: 'acme' } })} onOptionsChange={() => {}} validation={validation} />);
    expect(screen.queryByText('Endpoint is required')).not.toBeInTheDocument();
    let passed = true;
    await act(async () => {
      passed = await validation.validate();
    });
    expect(passed).toBe(false);
    expect(screen.getByText('Save & test will fail until these settings are fixed')).toBeInTheDocument();
    for (const text of ['Endpoint is required', 'Client ID is required', 'Client secret is required']) {
      expect(screen.getByText(text)).toBeInTheDocument();
    }
    expect(errors).toEqual({ endpoint: 'Endpoint is required', clientId: 'Client ID is required', clientSecret: 'Client secret is required' });
  });

  it('shows every problem once the settings were saved, where Grafana has no validation hook', () => {
    const { rerender } = render(<ConfigEditor options={settings({ version: 1 })} onOptionsChange={() => {}} />);
    expect(screen.queryByText('Tenant is required')).not.toBeInTheDocument();
    rerender(<ConfigEditor options={settings({ version: 2 })} onOptionsChange={() => {}} />);
    expect(screen.getByText('Tenant is required')).toBeInTheDocument();
  });

  it('writes the store fields as settings and the credentials as secure settings', async () => {
    const user = userEvent.setup();
    const seen = renderEditor(settings());
    await user.type(screen.getByLabelText(/^Endpoint/), 'https://zemtra.example.com:443');
    await user.type(screen.getByLabelText(/^Tenant/), 'acme');
    await user.clear(screen.getByLabelText(/^Bucket/));
    await user.type(screen.getByLabelText(/^Bucket/), 'telemetry');
    await user.type(screen.getByLabelText(/^Client ID/), 'reader');
    await user.type(screen.getByLabelText(/^Client secret/), 's3cret');

    expect(seen.current.jsonData).toEqual({ endpoint: 'https://zemtra.example.com:443', tenant: 'acme', bucket: 'telemetry' });
    expect(seen.current.secureJsonData).toEqual({ clientId: 'reader', clientSecret: 's3cret' });
    expect(screen.queryByText('Save & test will fail until these settings are fixed')).not.toBeInTheDocument();
  });

  it.each([
    ['http://localhost:7443', ENDPOINT_RULE],
    ['zemtra.example.com:443', ENDPOINT_RULE],
  ])('explains why %s will be refused', async (endpoint, problem) => {
    const user = userEvent.setup();
    renderEditor(settings());
    await user.type(screen.getByLabelText(/^Endpoint/), endpoint);
    await user.tab();
    expect(screen.getByText((text) => text.startsWith(problem))).toBeInTheDocument();
  });

  it('says so when the bucket is emptied, instead of sending an empty bucket silently', async () => {
    const user = userEvent.setup();
    const seen = renderEditor(settings());
    await user.clear(screen.getByLabelText(/^Bucket/));
    await user.tab();
    expect(seen.current.jsonData.bucket).toBe('');
    expect(screen.getByText(/Bucket is required/)).toBeInTheDocument();
  });

  it('shows saved credentials as configured and resets them to required', async () => {
    const user = userEvent.setup();
    const seen = renderEditor(
      settings({
        jsonData: { endpoint: 'https://z.example.com', tenant: 't', bucket: 'metrics' },
        secureJsonFields: { clientId: true, clientSecret: true },
      })
    );
    expect(screen.getAllByDisplayValue('configured')).toHaveLength(2);
    expect(screen.queryByText(/fail until/)).not.toBeInTheDocument();

    await user.click(screen.getAllByRole('button', { name: 'Reset' })[1]);
    expect(seen.current.secureJsonFields).toEqual({ clientId: true, clientSecret: false });
    expect(seen.current.secureJsonData).toEqual({ clientSecret: '' });
    await user.click(screen.getByLabelText(/^Client secret/));
    await user.tab();
    expect(screen.getByText('Client secret is required')).toBeInTheDocument();
    expect(screen.getAllByDisplayValue('configured')).toHaveLength(1);
  });

  const CERT = '-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIUQ\n-----END CERTIFICATE-----\n';
  const KEY = '-----BEGIN PRIVATE KEY-----\nMIGHAgEAMBMGByqGSM49\n-----END PRIVATE KEY-----\n';

  it('writes a private CA, a client certificate and key, and a server name to the keys Grafana uses', async () => {
    const user = userEvent.setup();
    const seen = renderEditor(settings({ jsonData: { endpoint: 'https://10.0.0.5:7443', tenant: 't' } }));
    expect(screen.queryByLabelText('CA certificate')).not.toBeInTheDocument();
    await user.click(screen.getByLabelText(/^With CA certificate/));
    await user.click(screen.getByLabelText(/^TLS client authentication/));
    // Pasted, as a PEM is: typing it key by key would take long for nothing.
    await user.click(screen.getByLabelText('CA certificate'));
    await user.paste(CERT);
    await user.click(screen.getByLabelText('Client certificate'));
    await user.paste(CERT);
    await user.click(screen.getByLabelText('Client key'));
    await user.paste(KEY);
    await user.type(screen.getByLabelText(/^Server name/), 'zemtra.internal');
    expect(seen.current.jsonData).toEqual({
      endpoint: 'https://10.0.0.5:7443',
      tenant: 't',
      tlsAuthWithCACert: true,
      tlsAuth: true,
      serverName: 'zemtra.internal',
    });
    expect(seen.current.secureJsonData).toEqual({ tlsCACert: CERT, tlsClientCert: CERT, tlsClientKey: KEY });
    expect(screen.queryByText(/must be PEM text/)).not.toBeInTheDocument();
  });

  it.each([
    ['CA certificate', 'not a certificate', 'CA certificate must be PEM text: a block from -----BEGIN CERTIFICATE----- to -----END CERTIFICATE-----'],
    ['Client certificate', KEY, 'Client certificate must be PEM text: a block from -----BEGIN CERTIFICATE----- to -----END CERTIFICATE-----'],
    ['Client key', CERT, /^Client key must be PEM text: a block from -----BEGIN PRIVATE KEY-----/],
    ['Client key', '-----BEGIN ENCRYPTED PRIVATE KEY-----\nAA\n-----END ENCRYPTED PRIVATE KEY-----', /^Client key is encrypted/],
  ])('refuses a %s that is not one: %s', async (label, text, message) => {
    const user = userEvent.setup();
    renderEditor(settings({ jsonData: { tlsAuthWithCACert: true, tlsAuth: true } }));
    await user.click(screen.getByLabelText(label));
    await user.paste(text);
    await user.tab();
    expect(screen.getByText(message)).toBeInTheDocument();
  });

  it('shows saved TLS material as configured, never its text, and resets it', async () => {
    const user = userEvent.setup();
    const seen = renderEditor(
      settings({
        jsonData: { endpoint: 'https://z.example.com', tenant: 't', tlsAuthWithCACert: true },
        secureJsonFields: { clientId: true, clientSecret: true, tlsCACert: true },
      })
    );
    const ca = screen.getByLabelText('CA certificate');
    expect(ca).toHaveValue('configured');
    expect(ca).toBeDisabled();
    await user.click(screen.getAllByRole('button', { name: 'Reset' })[2]);
    expect(seen.current.secureJsonFields).toEqual({ clientId: true, clientSecret: true, tlsCACert: false });
    expect(seen.current.secureJsonData).toEqual({ tlsCACert: '' });
  });
});
