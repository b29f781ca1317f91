import * as React from 'react';
import type { ChangeEvent } from 'react';
import type { DataSourcePluginOptionsEditorProps } from '@grafana/data';
import { Alert, Button, Field, FieldSet, Input, SecretInput, Stack } from '@grafana/ui';

import { effectiveBucket, FIELD_LABELS, settingsProblems, type SettingsField } from '../settings';
import type { LumoOptions, LumoSecureOptions } from '../types';

export type ConfigEditorProps = DataSourcePluginOptionsEditorProps<LumoOptions, LumoSecureOptions>;

type SecretKey = keyof LumoSecureOptions;

interface ClientIdInputProps {
  id: string;
  value: string;
  isConfigured: boolean;
  invalid: boolean;
  onChange: (event: ChangeEvent<HTMLInputElement>) => void;
  onReset: () => void;
}

/**
 * The client ID is stored encrypted like the secret, so Grafana can only say that it is set;
 * unlike the secret it is not hidden while typed.
 */
function ClientIdInput({ id, value, isConfigured, invalid, onChange, onReset }: ClientIdInputProps) {
  if (isConfigured) {
    return (
      <Stack>
        <Input id={id} type="text" disabled value="configured" width={40} />
        <Button variant="secondary" onClick={onReset}>
          Reset
        </Button>
      </Stack>
    );
  }
  return (
    <Input
      id={id}
      type="text"
      value={value}
      width={40}
      invalid={invalid}
      placeholder="Read-only client ID issued by Zemtra"
      autoComplete="off"
      onChange={onChange}
    />
  );
}

export function ConfigEditor(props: ConfigEditorProps) {
  const { options, onOptionsChange } = props;
  const jsonData = options.jsonData ?? {};
  const secureJsonData = options.secureJsonData ?? {};
  const secureJsonFields = options.secureJsonFields ?? {};
  const problems = settingsProblems({ jsonData, secureJsonData, secureJsonFields });
  const missing = (Object.keys(problems) as SettingsField[]).map((field) => FIELD_LABELS[field]);

  const setJson = (key: 'endpoint' | 'tenant' | 'bucket') => (event: ChangeEvent<HTMLInputElement>) => {
    onOptionsChange({ ...options, jsonData: { ...jsonData, [key]: event.currentTarget.value } });
  };
  const setSecret = (key: SecretKey) => (event: ChangeEvent<HTMLInputElement>) => {
    onOptionsChange({ ...options, secureJsonData: { ...secureJsonData, [key]: event.currentTarget.value } });
  };
  const resetSecret = (key: SecretKey) => () => {
    onOptionsChange({
      ...options,
      secureJsonFields: { ...secureJsonFields, [key]: false },
      secureJsonData: { ...secureJsonData, [key]: '' },
    });
  };

  return (
    <div data-testid="lumo-config-editor">
      {missing.length > 0 && (
        <Alert severity="warning" title="Save & test will fail until these settings are fixed">
          {missing.join(', ')}
        </Alert>
      )}
      <FieldSet label="Zemtra store">
        <Field
          label="Endpoint"
          required
          description="gRPC address of the store, for example https://zemtra.example.com:443. Plain http:// is accepted only for a numeric loopback address such as http://127.0.0.1:7443 or http://[::1]:7443."
          invalid={!!problems.endpoint}
          error={problems.endpoint}
        >
          <Input
            id="lumo-endpoint"
            value={jsonData.endpoint ?? ''}
            placeholder="https://zemtra.example.com:443"
            width={60}
            onChange={setJson('endpoint')}
          />
        </Field>
        <Field
          label="Tenant"
          required
          description="The tenant whose telemetry this data source reads."
          invalid={!!problems.tenant}
          error={problems.tenant}
        >
          <Input id="lumo-tenant" value={jsonData.tenant ?? ''} width={40} onChange={setJson('tenant')} />
        </Field>
        <Field
          label="Bucket"
          required
          description='The bucket inside the tenant. The store default is "metrics".'
          invalid={!!problems.bucket}
          error={problems.bucket}
        >
          <Input id="lumo-bucket" value={effectiveBucket(jsonData)} width={40} onChange={setJson('bucket')} />
        </Field>
      </FieldSet>
      <FieldSet label="Read-only client credentials">
        <Field
          label="Client ID"
          required
          description="Stored encrypted. Use an identity that can only read."
          invalid={!!problems.clientId}
          error={problems.clientId}
        >
          <ClientIdInput
            id="lumo-client-id"
            value={secureJsonData.clientId ?? ''}
            isConfigured={!!secureJsonFields.clientId}
            invalid={!!problems.clientId}
            onChange={setSecret('clientId')}
            onReset={resetSecret('clientId')}
          />
        </Field>
        <Field
          label="Client secret"
          required
          description="Stored encrypted and never shown again."
          invalid={!!problems.clientSecret}
          error={problems.clientSecret}
        >
          <SecretInput
            id="lumo-client-secret"
            value={secureJsonData.clientSecret ?? ''}
            isConfigured={!!secureJsonFields.clientSecret}
            width={40}
            autoComplete="new-password"
            onChange={setSecret('clientSecret')}
            onReset={resetSecret('clientSecret')}
          />
        </Field>
      </FieldSet>
    </div>
  );
}
