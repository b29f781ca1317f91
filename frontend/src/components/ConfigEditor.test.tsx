import type { DataSourceSettings } from '@grafana/data';
import { render, screen } from '@testing-library/react';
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
  it('tells the user about every required field of a new data source', () => {
    renderEditor(settings());
    expect(screen.getByText('Save & test will fail until these settings are fixed')).toBeInTheDocument();
    for (const text of ['Endpoint is required', 'Tenant is required', 'Client ID is required', 'Client secret is required']) {
      expect(screen.getByText(text)).toBeInTheDocument();
    }
    expect(screen.getByLabelText(/^Bucket/)).toHaveValue('metrics');
    expect(screen.queryByText(/Bucket is required/)).not.toBeInTheDocument();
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
    expect(screen.getByText((text) => text.startsWith(problem))).toBeInTheDocument();
  });

  it('says so when the bucket is emptied, instead of sending an empty bucket silently', async () => {
    const user = userEvent.setup();
    const seen = renderEditor(settings());
    await user.clear(screen.getByLabelText(/^Bucket/));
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
    expect(screen.getByText('Client secret is required')).toBeInTheDocument();
    expect(screen.getAllByDisplayValue('configured')).toHaveLength(1);
  });
});
