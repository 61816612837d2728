#pragma once

// The report code's services that lower libraries reach through hooks, installed once at start-up before
// anything asks for them: the deployment masthead's report-encryption certificate is taken out of the
// masthead file by the report code.

void InstallReportHooks();
