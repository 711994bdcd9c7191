import { invoke } from "./commands";

// The database's start-up notice and its dismissal.
export const getDatabaseNotice = () => invoke("get_database_notice");
export const dismissDatabaseNotice = () => invoke("dismiss_database_notice");
