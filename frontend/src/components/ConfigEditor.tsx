import * as React from 'react';
import { useEffect, useRef, useState, type ChangeEvent, type FormEvent } from 'react';
import type { DataSourcePluginOptionsEditorProps } from '@grafana/data';
import { Alert, Button, Field, FieldSet, Input, SecretInput, SecretTextArea, Stack, Switch } from '@grafana/ui';

import { effectiveBucket, FIELD_LABELS, settingsProblems, type SettingsField } from '../settings';
import type { LumoOptions, LumoSecureOptions } from '../types';

/**
 * The settings page's validation hook, as Grafana 12.4 and later hand it to the page (an alpha
 * API there). Declared here so the page builds against every Grafana it runs in: older ones pass
 * no hook, and the page then shows problems once a save has happened.
 */
export interface SettingsValidation {
  registerValidation: (validator: () => Promise<boolean> | boolean) => () => void;
  setError: (field: string, message: string) => void;
  clearError: (field: string) => void;
}

export type ConfigEditorProps = Omit<DataSourcePluginOptionsEditorProps<LumoOptions, LumoSecureOptions>, 'validation'> & {
  validation?: SettingsValidation;
};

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

/**
 * Grafana's Field hands its child `invalid`, `disabled` and `loading`; this wrapper of an input
 * that reports leaving it takes them, so they never land on a div (React warns about that).
 */
function LeaveGroup({ onLeave, children }: { onLeave: () => void; children: React.ReactNode }) {
  return <div onBlur={onLeave}>{children}</div>;
}

/** The TLS settings keys of jsonData that are switches. */
type TlsSwitch = 'tlsAuthWithCACert' | 'tlsAuth';

/**
 * Which problems the page shows: those of fields the user has left, and all of them once Save &
 * test was pressed. A new page starts without red text: nothing was done wrong yet.
 */
function useShownProblems(props: ConfigEditorProps, problems: Partial<Record<SettingsField, string>>) {
  const { options, validation } = props;
  const [touched, setTouched] = useState<ReadonlySet<SettingsField>>(new Set());
  const [submitted, setSubmitted] = useState(false);
  const latest = useRef(problems);
  latest.current = problems;

  // Grafana 12.4 and later run registered validators on Save & test and skip saving while one fails.
  useEffect(() => {
    if (!validation) {
      return undefined;
    }
    return validation.registerValidation(() => {
      setSubmitted(true);
      const current = latest.current;
      for (const field of Object.keys(FIELD_LABELS) as SettingsField[]) {
        const problem = current[field];
        if (problem) {
          validation.setError(field, problem);
        } else {
          validation.clearError(field);
        }
      }
      return Object.keys(current).length === 0;
    });
  }, [validation]);

  // Without that hook, a save shows as a new version of the settings.
  const firstVersion = useRef(options.version);
  const saved = options.version !== firstVersion.current;

  const shown: Partial<Record<SettingsField, string>> = {};
  for (const field of Object.keys(problems) as SettingsField[]) {
    if (submitted || saved || touched.has(field)) {
      shown[field] = problems[field];
    }
  }
  const leave = (field: SettingsField) => () =>
    setTouched((current) => (current.has(field) ? current : new Set([...current, field])));
  return { shown, leave };
}

export function ConfigEditor(props: ConfigEditorProps) {
  const { options, onOptionsChange } = props;
  const jsonData = options.jsonData ?? {};
  const secureJsonData = options.secureJsonData ?? {};
  const secureJsonFields = options.secureJsonFields ?? {};
  const problems = settingsProblems({ jsonData, secureJsonData, secureJsonFields });
  const { shown, leave } = useShownProblems(props, problems);
  const missing = (Object.keys(shown) as SettingsField[]).map((field) => FIELD_LABELS[field]);

  const setJson = (key: 'endpoint' | 'tenant' | 'bucket' | 'serverName') => (event: ChangeEvent<HTMLInputElement>) => {
    onOptionsChange({ ...options, jsonData: { ...jsonData, [key]: event.currentTarget.value } });
  };
  const setSwitch = (key: TlsSwitch) => (event: FormEvent<HTMLInputElement>) => {
    onOptionsChange({ ...options, jsonData: { ...jsonData, [key]: event.currentTarget.checked } });
  };
  // A form event: what React 18's and React 19's secret inputs both hand their handler.
  const setSecret = (key: SecretKey) => (event: FormEvent<HTMLInputElement | HTMLTextAreaElement>) => {
    onOptionsChange({ ...options, secureJsonData: { ...secureJsonData, [key]: event.currentTarget.value } });
  };
  const resetSecret = (key: SecretKey) => () => {
    onOptionsChange({
      ...options,
      secureJsonFields: { ...secureJsonFields, [key]: false },
      secureJsonData: { ...secureJsonData, [key]: '' },
    });
  };
  const pemField = (key: 'tlsCACert' | 'tlsClientCert' | 'tlsClientKey', description: string, placeholder: string) => (
    <Field label={FIELD_LABELS[key]} htmlFor={`lumo-${key}`} required description={description} invalid={!!shown[key]} error={shown[key]}>
      <LeaveGroup onLeave={leave(key)}>
        <SecretTextArea
          id={`lumo-${key}`}
          aria-label={FIELD_LABELS[key]}
          value={secureJsonData[key] ?? ''}
          isConfigured={!!secureJsonFields[key]}
          rows={6}
          cols={64}
          placeholder={placeholder}
          spellCheck={false}
          invalid={!!shown[key]}
          onChange={setSecret(key)}
          onReset={resetSecret(key)}
        />
      </LeaveGroup>
    </Field>
  );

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
          invalid={!!shown.endpoint}
          error={shown.endpoint}
        >
          <Input
            id="lumo-endpoint"
            value={jsonData.endpoint ?? ''}
            placeholder="https://zemtra.example.com:443"
            width={60}
            onChange={setJson('endpoint')}
            onBlur={leave('endpoint')}
          />
        </Field>
        <Field
          label="Tenant"
          required
          description="The tenant whose telemetry this data source reads."
          invalid={!!shown.tenant}
          error={shown.tenant}
        >
          <Input id="lumo-tenant" value={jsonData.tenant ?? ''} width={40} onChange={setJson('tenant')} onBlur={leave('tenant')} />
        </Field>
        <Field
          label="Bucket"
          required
          description='The bucket inside the tenant. The store default is "metrics".'
          invalid={!!shown.bucket}
          error={shown.bucket}
        >
          <Input id="lumo-bucket" value={effectiveBucket(jsonData)} width={40} onChange={setJson('bucket')} onBlur={leave('bucket')} />
        </Field>
      </FieldSet>
      <FieldSet label="Read-only client credentials">
        <Field
          label="Client ID"
          htmlFor="lumo-client-id"
          required
          description="Stored encrypted. Use an identity that can only read."
          invalid={!!shown.clientId}
          error={shown.clientId}
        >
          <LeaveGroup onLeave={leave('clientId')}>
            <ClientIdInput
              id="lumo-client-id"
              value={secureJsonData.clientId ?? ''}
              isConfigured={!!secureJsonFields.clientId}
              invalid={!!shown.clientId}
              onChange={setSecret('clientId')}
              onReset={resetSecret('clientId')}
            />
          </LeaveGroup>
        </Field>
        <Field
          label="Client secret"
          htmlFor="lumo-client-secret"
          required
          description="Stored encrypted and never shown again."
          invalid={!!shown.clientSecret}
          error={shown.clientSecret}
        >
          <LeaveGroup onLeave={leave('clientSecret')}>
            <SecretInput
              id="lumo-client-secret"
              value={secureJsonData.clientSecret ?? ''}
              isConfigured={!!secureJsonFields.clientSecret}
              width={40}
              autoComplete="new-password"
              onChange={setSecret('clientSecret')}
              onReset={resetSecret('clientSecret')}
            />
          </LeaveGroup>
        </Field>
      </FieldSet>
      <FieldSet label="TLS" data-testid="lumo-tls">
        <Field
          label="With CA certificate"
          description="Verify the store against your own certificate authority, for a store whose certificate the system does not trust (a private CA)."
        >
          <Switch id="lumo-tls-ca-switch" value={!!jsonData.tlsAuthWithCACert} onChange={setSwitch('tlsAuthWithCACert')} />
        </Field>
        {jsonData.tlsAuthWithCACert &&
          pemField('tlsCACert', 'The CA certificate, PEM. Stored encrypted and never shown again.', 'Begins with -----BEGIN CERTIFICATE-----')}
        <Field label="TLS client authentication" description="Mutual TLS: present a client certificate to a store that asks for one.">
          <Switch id="lumo-tls-client-switch" value={!!jsonData.tlsAuth} onChange={setSwitch('tlsAuth')} />
        </Field>
        {jsonData.tlsAuth && (
          <>
            {pemField('tlsClientCert', 'The client certificate, PEM. Stored encrypted and never shown again.', 'Begins with -----BEGIN CERTIFICATE-----')}
            {pemField('tlsClientKey', 'The client private key, PEM, without a passphrase. Stored encrypted and never shown again.', 'Begins with -----BEGIN PRIVATE KEY-----')}
          </>
        )}
        <Field
          label="Server name"
          description="The name the store's certificate must carry, when it differs from the endpoint's host (for example when the endpoint is an IP address)."
          invalid={!!shown.serverName}
          error={shown.serverName}
        >
          <Input
            id="lumo-server-name"
            value={jsonData.serverName ?? ''}
            placeholder="zemtra.internal.example.com"
            width={40}
            onChange={setJson('serverName')}
            onBlur={leave('serverName')}
          />
        </Field>
      </FieldSet>
    </div>
  );
}
