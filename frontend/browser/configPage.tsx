/**
 * The data source's settings page with its Save & test button, in the two ways Grafana hosts
 * it: Grafana 12.4 and later hand the page a validation hook and run its validators on Save &
 * test; older Grafana has none, saves (a new version of the settings) and then tests.
 */
import * as GrafanaUI from '@grafana/ui';
import * as React from 'react';

import { newDataSource } from './backend.ts';
import { harness, type AnyProps } from './harness.ts';
import { Section } from './widgets.tsx';

/** Grafana's validation hook of the settings page: validators run on Save & test. */
function useValidation() {
  return React.useMemo(() => {
    const validators: Array<() => Promise<boolean> | boolean> = [];
    const errors: Record<string, string> = {};
    return {
      registerValidation: (v: () => Promise<boolean> | boolean) => {
        validators.push(v);
        return () => {
          validators.splice(validators.indexOf(v), 1);
        };
      },
      validate: async () => (await Promise.all(validators.map((v) => v()))).every(Boolean),
      isValid: () => Object.keys(errors).length === 0,
      getErrors: () => errors,
      setError: (field: string, message: string) => {
        errors[field] = message;
      },
      clearError: (field: string) => {
        delete errors[field];
      },
    };
  }, []);
}

export function ConfigPage({ editor: ConfigEditor, withHook }: { editor: React.ComponentType<AnyProps>; withHook: boolean }) {
  const [options, setOptions] = React.useState<AnyProps>(newDataSource);
  const validation = useValidation();
  harness.options = options;
  const saveAndTest = async () => {
    if (withHook) {
      harness.saveAndTest = await validation.validate();
      return;
    }
    // Saved whatever it holds: the page learns of the save from the settings' new version.
    setOptions((current) => ({ ...current, version: Number(current.version ?? 1) + 1 }));
    harness.saves = (harness.saves ?? 0) + 1;
  };
  return (
    <Section id="config" title="Data source settings" json={{ jsonData: options.jsonData, secureJsonData: options.secureJsonData }}>
      <ConfigEditor options={options} onOptionsChange={setOptions} validation={withHook ? validation : undefined} />
      <GrafanaUI.Button onClick={saveAndTest}>Save &amp; test</GrafanaUI.Button>
    </Section>
  );
}
