import { DataSourcePlugin } from '@grafana/data';

import { QueryHelp } from './components/CheatSheet';
import { ConfigEditor } from './components/ConfigEditor';
import { QueryEditor } from './components/QueryEditor';
import { LumoDataSource } from './datasource';
import type { LumoOptions, LumoQuery, LumoSecureOptions } from './types';

export const plugin = new DataSourcePlugin<LumoDataSource, LumoQuery, LumoOptions, LumoSecureOptions>(LumoDataSource)
  .setConfigEditor(ConfigEditor)
  .setQueryEditor(QueryEditor)
  .setQueryEditorHelp(QueryHelp);
