import { invoke } from '../bridge';

export interface DbEncryptionStatus {
  encrypted: boolean;
}

export const DatabaseService = {
  getDbEncryptionStatus(): Promise<DbEncryptionStatus> {
    return invoke<DbEncryptionStatus>('get_db_encryption_status');
  },
  checkFirstLaunch(): Promise<boolean> {
    return invoke<boolean>('check_first_launch');
  },
  initializeFreshDatabase(): Promise<void> {
    return invoke<void>('initialize_fresh_database');
  },
};
