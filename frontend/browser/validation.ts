import * as React from 'react';

/** Grafana 13's validation hook of the settings page: validators run on Save & test. */
export function useValidation() {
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

